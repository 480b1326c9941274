// The service's event log: syslog under the ident "BridgeService", and the
// console unless the service runs silent.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace pv {

enum class EventType { Information, Error };

class IEventLog {
 public:
  virtual ~IEventLog() = default;
  virtual void Write(EventType type, const std::string& text) = 0;
};

class SyslogEventLog final : public IEventLog {
 public:
  // `echo`: also print each line on standard error (a foreground run).
  SyslogEventLog(const std::string& ident, bool echo);
  ~SyslogEventLog() override;
  void Write(EventType type, const std::string& text) override;

 private:
  std::string ident_;  // openlog keeps the pointer
  bool echo_;
};

// Keeps the lines, for tests.
class MemoryEventLog final : public IEventLog {
 public:
  struct Line {
    EventType type;
    std::string text;
  };
  void Write(EventType type, const std::string& text) override;
  std::vector<Line> Lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace pv
