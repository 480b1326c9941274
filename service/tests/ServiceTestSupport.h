// Doubles for the service's tests: a bridge, the management protocol's push and
// server, a temporary data folder, a filled log, a line reader and a poll helper.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BridgeService.h"
#include "Database.h"
#include "LogFill.h"
#include "Sanitizers.h"
#include "ServiceBridge.h"

namespace pv::testsupport {

// Sanitizer builds run several times slower: the time bounds of tests scale by this.
using pv::testing::kSlowdown;

// Polls `condition` until it holds or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-service-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The next line from a blocking socket, a byte at a time so that nothing after
// it is taken; "" when the connection ends or a receive time-out passes first.
inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

// A flag that another thread sets (a bridge destroyed by the service's reaper).
class AtomicFlag {
 public:
  AtomicFlag() = default;
  AtomicFlag(const AtomicFlag& other) : value_(other.value_.load()) {}
  AtomicFlag& operator=(bool value) {
    value_ = value;
    return *this;
  }
  operator bool() const { return value_.load(); }

 private:
  std::atomic<bool> value_{false};
};

// What tests set on and read from a fake bridge.
struct FakeBridgeState {
  std::string holder;  // GetPortOpenAppPath
  bool opened = false;
  bool active = true;
  bool monitoring = false;
  bool delete_result = true;
  int can_free_after = 0;  // CanFree polls that answer false first
  std::vector<BridgeClientState> clients;
  // Observations.
  bool terminated = false;
  int delete_calls = 0;
  bool kept_port = false;
  std::vector<std::string> log_messages;
  AtomicFlag destroyed;
  Json config;
};

class FakeBridge final : public IServiceBridge {
 public:
  FakeBridge(std::string name, std::shared_ptr<FakeBridgeState> state) : name_(std::move(name)), s_(std::move(state)) {}
  ~FakeBridge() override { s_->destroyed = true; }
  std::string PortName() const override { return name_; }
  std::string GetPortOpenAppPath() override { return s_->holder; }
  bool GetOpened() override { return s_->opened; }
  bool GetActive() override { return s_->active; }
  std::vector<BridgeClientState> GetTCPClients() override { return s_->clients; }
  bool GetMonitoring() override { return s_->monitoring; }
  void SetMonitoring(bool on) override { s_->monitoring = on; }
  void Terminate() override { s_->terminated = true; }
  bool Delete(bool keep_port) override {
    ++s_->delete_calls;
    s_->kept_port = keep_port;
    s_->terminated = true;
    return s_->delete_result;
  }
  bool CanFree() override { return s_->can_free_after-- <= 0; }
  void AddLogMessage(const std::string& event, const std::string& type, const std::string& message) override {
    s_->log_messages.push_back(event + "|" + type + "|" + message);
  }

 private:
  std::string name_;
  std::shared_ptr<FakeBridgeState> s_;
};

// Makes fake bridges; the state of each creation is kept in order.
class FakeBridgeFactory {
 public:
  BridgeFactory Factory() {
    return [this](TBridgeService&, const std::string& name, const Json& config) -> std::unique_ptr<IServiceBridge> {
      std::lock_guard lock(mutex_);
      if (fail_next_ > 0) {
        --fail_next_;
        throw std::runtime_error("port cannot be made");
      }
      auto state = std::make_shared<FakeBridgeState>(preset_);
      state->config = config;
      made_.push_back({name, state});
      return std::make_unique<FakeBridge>(name, state);
    };
  }
  std::shared_ptr<FakeBridgeState> Last() {
    std::lock_guard lock(mutex_);
    return made_.empty() ? nullptr : made_.back().second;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return made_.size();
  }
  std::vector<std::pair<std::string, std::shared_ptr<FakeBridgeState>>> Made() {
    std::lock_guard lock(mutex_);
    return made_;
  }
  void FailNext(int count) {
    std::lock_guard lock(mutex_);
    fail_next_ = count;
  }
  FakeBridgeState preset_;  // copied into each new bridge

 private:
  std::mutex mutex_;
  int fail_next_ = 0;
  std::vector<std::pair<std::string, std::shared_ptr<FakeBridgeState>>> made_;
};

// The protocol's side as the service's lifecycle and record workers see it.
class FakeProtocol final : public IManagementProtocol {
 public:
  struct Pushed {
    std::string channel, callback_id;
    Json record;
  };
  struct Shared {
    std::mutex mutex;
    std::atomic<size_t> connections{0};
    std::vector<Pushed> pushed;
    std::vector<std::string> calls;  // lifecycle calls in order
    bool started = false;
    int port = 0;
    bool fail_listen = false;
    bool fail_browser_stop = false;
    bool destroyed = false;
    std::function<void()> while_stopping;  // runs inside StopServer, once the server is down
  };
  explicit FakeProtocol(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  ~FakeProtocol() override {
    Call("destroy");
    s_->destroyed = true;
  }
  size_t ConnectionCount() override { return s_->connections.load(); }
  void Broadcast(const std::string& channel, const std::string& callback_id, const std::string& record) override {
    std::lock_guard lock(s_->mutex);
    s_->pushed.push_back({channel, callback_id, Json::parse(record)});
  }
  bool ServerStarted() override { return s_->started; }
  void StartServer(uint16_t port) override {
    Call("StartServer " + std::to_string(port));
    if (s_->fail_listen) throw std::runtime_error("cannot listen");
    s_->started = true;
    s_->port = port;
  }
  uint16_t ServerPort() override { return static_cast<uint16_t>(s_->port); }
  void StopServer() override {
    Call("StopServer");
    s_->started = false;
    if (s_->while_stopping) s_->while_stopping();
  }
  bool StartServiceBrowser() override {
    Call("StartServiceBrowser");
    return true;
  }
  void StopServiceBrowser() override {
    Call("StopServiceBrowser");
    if (s_->fail_browser_stop) throw std::runtime_error("browser stuck");
  }

 private:
  void Call(const std::string& what) {
    std::lock_guard lock(s_->mutex);
    s_->calls.push_back(what);
  }
  std::shared_ptr<Shared> s_;
};

// A service on a temporary folder with fake bridges and a fake protocol.
struct ServiceFixture {
  TempDir dir;
  MemoryEventLog events;
  FakeBridgeFactory bridges;
  std::shared_ptr<FakeProtocol::Shared> protocol = std::make_shared<FakeProtocol::Shared>();
  std::set<int> ports_in_use;
  std::vector<std::string> scoutcmd_inits, portlink_inits;
  std::vector<std::string> machine_ports, virtual_ports;
  std::vector<std::string> removed_ports;
  bool remove_result = true;
  std::string scoutcmd_refusal;  // when set, the device command library refuses every settings with it

  ServiceHost Host() {
    ServiceHost host;
    host.data_folder = dir.Path();
    host.event_log = &events;
    host.make_bridge = bridges.Factory();
    host.components.make_protocol = [p = protocol](IBridgeService&) { return std::make_unique<FakeProtocol>(p); };
    host.is_port_in_use = [this](int port) { return ports_in_use.count(port) > 0; };
    host.local_ip = [] { return std::string("192.0.2.7"); };
    host.init_scoutcmd = [this](const std::string& json) {
      if (!scoutcmd_refusal.empty()) throw BridgeServiceError(scoutcmd_refusal);
      scoutcmd_inits.push_back(json);
    };
    host.init_portlink = [this](const std::string& json) { portlink_inits.push_back(json); };
    host.machine_ports = [this] { return machine_ports; };
    host.virtual_ports = [this] { return virtual_ports; };
    host.remove_kept_port = [this](const std::string& name) {
      removed_ports.push_back(name);
      return remove_result;
    };
    host.replace_wait = std::chrono::milliseconds(1);
    host.bridge_retry = std::chrono::milliseconds(20);
    return host;
  }

  std::vector<std::string> EventTexts() {
    std::vector<std::string> texts;
    for (const auto& line : events.Lines()) texts.push_back(line.text);
    return texts;
  }
  std::vector<FakeProtocol::Pushed> Pushed() {
    std::lock_guard lock(protocol->mutex);
    return protocol->pushed;
  }
};

}  // namespace pv::testsupport
