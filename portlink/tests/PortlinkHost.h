// What the service does with the library, for tests: opens connections through
// the C interface with every callback registered, and records what arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "portlink.h"

namespace pv::test {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Event {
  std::string kind;  // "monitor", "trap", "log", "connected", "disconnected", "read"
  Json record;       // the parsed record (monitor, trap, log)
  Bytes bytes;       // read
  Clock::time_point at;
  std::string Text() const { return record.is_null() ? kind : kind + " " + record.dump(); }
};

class Recorder {
 public:
  // Called inside the read or connected callback before it returns (for tests of
  // callback timing).
  std::function<void(const Bytes&)> on_read;
  std::function<void()> on_connected;

  void Register(const std::string& id) {
    RegReadEvent(id.c_str(), {&Recorder::Read, this});
    RegMonitorEvent(id.c_str(), {&Recorder::Monitor, this});
    RegTrapEvent(id.c_str(), {&Recorder::Trap, this});
    RegLogEvent(id.c_str(), {&Recorder::Log, this});
    RegConnectedEvent(id.c_str(), {&Recorder::ConnectedFn, this});
    RegDisconnectedEvent(id.c_str(), {&Recorder::DisconnectedFn, this});
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t Count(const std::function<bool(const Event&)>& match) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += match(e);
    return n;
  }
  // Waits until `count` events match.
  bool WaitFor(const std::function<bool(const Event&)>& match, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(8000)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const auto& e : events_) n += match(e);
      return n >= count;
    });
  }
  // The bytes of all read callbacks so far, joined.
  Bytes ReadBytesJoined() const {
    std::lock_guard lock(mutex_);
    Bytes all;
    for (const auto& e : events_)
      if (e.kind == "read") all.insert(all.end(), e.bytes.begin(), e.bytes.end());
    return all;
  }
  std::vector<Bytes> Chunks() const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> chunks;
    for (const auto& e : events_)
      if (e.kind == "read") chunks.push_back(e.bytes);
    return chunks;
  }

 private:
  void Add(Event e) {
    e.at = Clock::now();
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  static bool Read(void* ctx, const uint8_t* bytes, uint32_t length, const char* json) {
    auto* self = static_cast<Recorder*>(ctx);
    Bytes chunk(bytes, bytes + length);
    if (self->on_read) self->on_read(chunk);
    self->Add({"read", Json(), std::move(chunk), {}});
    return true;
  }
  static bool Record(void* ctx, const char* kind, const char* json) {
    static_cast<Recorder*>(ctx)->Add({kind, Json::parse(json), {}, {}});
    return true;
  }
  static bool Monitor(void* ctx, const char* json) { return Record(ctx, "monitor", json); }
  static bool Trap(void* ctx, const char* json) { return Record(ctx, "trap", json); }
  static bool Log(void* ctx, const char* json) { return Record(ctx, "log", json); }
  static void ConnectedFn(void* ctx, const char*) {
    auto* self = static_cast<Recorder*>(ctx);
    if (self->on_connected) self->on_connected();
    self->Add({"connected", Json(), {}, {}});
  }
  static void DisconnectedFn(void* ctx, const char*) {
    static_cast<Recorder*>(ctx)->Add({"disconnected", Json(), {}, {}});
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// Matchers.
inline std::function<bool(const Event&)> Kind(std::string kind) {
  return [kind](const Event& e) { return e.kind == kind; };
}
inline std::function<bool(const Event&)> Monitor(std::string event, std::string type, std::string message_part = "") {
  return [=](const Event& e) {
    return e.kind == "monitor" && e.record["Event"] == event && e.record["Data"]["Type"] == type &&
           e.record["Data"]["Message"].get<std::string>().find(message_part) != std::string::npos;
  };
}
inline std::function<bool(const Event&)> Trap(std::string state) {
  return [=](const Event& e) { return e.kind == "trap" && e.record["Data"]["State"] == state; };
}
inline std::function<bool(const Event&)> Log(std::string source, std::string type, std::string message_part = "") {
  return [=](const Event& e) {
    return e.kind == "log" && e.record["Event"] == source && e.record["Data"]["Type"] == type &&
           e.record["Data"]["Message"].get<std::string>().find(message_part) != std::string::npos;
  };
}

// The bytes that loss records count: each accepted byte that did not reach the
// device ("<n> bytes were not sent to ..."), from the log records.
inline size_t LostBytes(const std::vector<Event>& events) {
  size_t bytes = 0;
  for (const auto& e : events)
    if (e.kind == "log" && e.record["Event"] == "TBridgeTCPClient.Write" &&
        e.record["Data"]["Type"] == "SocketLostData")
      bytes += std::stoul(e.record["Data"]["Message"].get<std::string>());
  return bytes;
}

// The connection JSON as the service writes it: every value a text.
inline Json ConnectionJson(const std::string& id, int port, bool realcom = false) {
  return Json{{"UniqueID", id},
              {"WorkMode", "TCPClient"},
              {"RealCom", realcom ? "True" : "False"},
              {"IP", "127.0.0.1"},
              {"Port", std::to_string(port)},
              {"BoundIP", ""},
              {"ConnectTimeout", "2000"},
              {"KeepAliveEnabled", "True"},
              {"KeepAliveTime", "30000"},
              {"KeepAliveInterval", "100"}};
}

struct OpenProcContext {
  Recorder* recorder;
  std::string id;
  int calls = 0;
};
inline void RegisterAll(void* ctx) {
  auto* c = static_cast<OpenProcContext*>(ctx);
  ++c->calls;
  c->recorder->Register(c->id);
}

// OpenExt with every callback of `recorder` registered before any connect.
inline bool OpenWith(Recorder& recorder, const Json& arg) {
  OpenProcContext ctx{&recorder, arg["UniqueID"].get<std::string>()};
  return OpenExt(arg.dump().c_str(), {&RegisterAll, &ctx});
}

inline void SetBridgeOpened(const std::string& id, bool opened) {
  Trigger(Json{{"UniqueID", id}, {"Bridge", {{"Opened", opened}}}}.dump().c_str());
}

inline bool CloseConnection(const std::string& id, const char* type = "Free") {
  return Close(Json{{"UniqueID", id}, {"CloseType", type}}.dump().c_str());
}

inline bool WriteData(const std::string& id, const Bytes& bytes) {
  return WriteBytes(id.c_str(), bytes.data(), uint32_t(bytes.size()));
}

// Waits until `done` holds; false when it still does not after `timeout`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Gives up the whole process when a step hangs: a deadlock must fail the test,
// not stall the suite.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fprintf(stderr, "hung: %s\n", what.c_str());
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Entries of a folder, such as /proc/self/task (the process's threads).
inline size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }

// A fresh data folder for the running log and the traces.
inline std::filesystem::path UseTempDataFolder() {
  char tmpl[] = "/tmp/portlink-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  setenv("PORTVANE_DATA_DIR", dir, 1);
  return dir;
}

}  // namespace pv::test
