// The test front end: it loads libportdeck.so with dlopen, as a front end outside
// the system does, and calls its C functions. Texts the library returns are
// copied and freed through PortdeckFree; the pushed records are collected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "portdeck.h"

namespace pv::e2e {

using nlohmann::json;

// Collects the records handed to a record callback.
class RecordSink {
 public:
  static bool Callback(void* context, const char* text);
  std::vector<json> Records() const;
  void Clear();
  // Waits until some record satisfies `match`.
  bool WaitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> records_;
};

class Frontend {
 public:
  explicit Frontend(const std::string& library_path);
  ~Frontend();
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  bool ConnectHost(const json& arg);
  bool DisconnectHost();

  // A Boolean server method by its export name ("CreateBridge", ...).
  bool Call(const char* name, const json& arg);
  bool Call(const char* name, const std::string& text);
  // A text server method; nullopt when it failed (see LastError).
  std::optional<std::string> CallText(const char* name, const json& arg);
  std::optional<std::string> CallText(const char* name, const std::string& text);
  std::optional<std::string> GetAllPortList();
  std::optional<std::string> SearchHostExt(const json& arg);
  // The broadcast search with callback (about ten seconds).
  bool SearchHost(const json& arg, RecordSink& replies);
  void RegMonitorEvent(RecordSink* sink);
  void RegTrapEvent(RecordSink* sink);
  std::string LastError() const;

 private:
  void* Symbol(const char* name) const;
  template <typename F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  std::optional<std::string> Take(char* text) const;

  void* handle_ = nullptr;
};

}  // namespace pv::e2e
