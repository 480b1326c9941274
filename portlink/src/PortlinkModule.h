// The library's one module: the registry of connections by unique id, the
// library-wide settings and the running log.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "BridgeConnection.h"
#include "portlink.h"

namespace pv::portlink {

class TPortlinkMainModule {
 public:
  static constexpr const char* kRunningLogName = "PortlinkRunningLog.txt";

  TPortlinkMainModule();
  // Frees every connection still registered and joins every thread the library
  // started, also those of connections freed from their own callbacks.
  ~TPortlinkMainModule();

  void InitPortlinkParams(const Json& arg);
  // Throws std::exception with the message of a failed call.
  bool OpenExt(const Json& arg, PortlinkProc proc);
  bool Close(const Json& arg);
  // The connection registered under the id, or none.
  std::shared_ptr<TBridgeConnection> Find(const std::string& unique_id) const;
  // Lines of the running log per load; after them one note that further lines
  // are not written.
  static constexpr size_t kMaxRunningLogLines = 1000;
  static constexpr const char* kRunningLogFull = "Further unknown ids are not noted (1000 lines a load at most).";

  // Notes a write to an id that is not registered: each distinct line once, at
  // a cost that does not grow with the lines noted before.
  void AddRunningLog(const std::string& line);

 private:
  // The first line of a load starts the file afresh; the others are appended.
  void AppendRunningLog(const std::string& line, bool first) const;

  mutable std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<TBridgeConnection>> connections_;

  mutable std::mutex log_mutex_;
  std::unordered_set<std::string> running_log_;
  bool running_log_full_ = false;
};

TPortlinkMainModule& Module();

}  // namespace pv::portlink
