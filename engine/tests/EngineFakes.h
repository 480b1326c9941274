// Test doubles of the socket library and the virtual port control, and a poll helper.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pv/BridgeAXUtils.h"
#include "pv/Portlink.h"
#include "pv/VirtualPort.h"

namespace pv::test {

// Polls `done` until it holds or the deadline passes. The deadline is generous:
// on a loaded machine a pty event or a session can take seconds to come round.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The socket library, in memory: remembers every call and lets a test act as
// the library's threads (read, connected callbacks).
class FakePortlink : public IPortlink {
 public:
  struct Connection {
    Json open;  // settings of the first OpenExt
    bool up = false;
    PortlinkReceiveEvent read{};
    PortlinkMonitorEvent monitor{};
    PortlinkTrapEvent trap{};
    PortlinkLogEvent log{};
    PortlinkSocketEvent connected{};
    PortlinkSocketEvent disconnected{};
    std::vector<TBytes> data;      // WriteBytes
    std::vector<TBytes> commands;  // WriteCommand
    bool refuses = false;          // its send queue is full: WriteBytes refuses
    // Data and "Opened" triggers in the order they reached the connection.
    std::vector<std::string> timeline;
    // Data and commands joined in the order they were handed over: what the
    // device would read when the library sends each at once.
    TBytes stream;
  };

  bool OpenExt(const std::string& json, PortlinkProc proc) override {
    auto object = Json::parse(json);
    const std::string id = object["UniqueID"];
    {
      std::lock_guard lock(mutex_);
      calls.push_back("OpenExt " + json);
      if (!connections_.count(id)) connections_[id].open = object;
    }
    if (proc.function) proc.function(proc.context);
    if (after_open) after_open(id);
    return open_result;
  }
  bool Close(const std::string& json) override {
    // As the real library: once Close returns, no callback of the id runs.
    std::unique_lock callbacks(callbacks_mutex_);
    std::lock_guard lock(mutex_);
    calls.push_back("Close " + json);
    auto object = Json::parse(json);
    const std::string id = object["UniqueID"];
    if (object.value("CloseType", "Free") != "Disconnect") connections_.erase(id);
    return true;
  }
  bool Trigger(const std::string& json) override {
    std::lock_guard lock(mutex_);
    calls.push_back("Trigger " + json);
    auto object = Json::parse(json);
    auto it = connections_.find(object.value("UniqueID", ""));
    if (it != connections_.end() && object.contains("Bridge") && object["Bridge"].contains("Opened"))
      it->second.timeline.push_back(object["Bridge"]["Opened"].get<bool>() ? "open" : "close");
    return true;
  }
  TBytes ReadBytes(const std::string&) override { return {}; }
  bool WriteBytes(const std::string& id, std::span<const uint8_t> bytes) override {
    hold_next_write_.Pass();
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.refuses) return false;
    if (!keep_data) return true;
    it->second.data.emplace_back(bytes.begin(), bytes.end());
    it->second.timeline.push_back(std::string(bytes.begin(), bytes.end()));
    it->second.stream.insert(it->second.stream.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
    return true;
  }
  bool WriteCommand(const std::string& id, std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    it->second.commands.emplace_back(bytes.begin(), bytes.end());
    it->second.stream.insert(it->second.stream.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool Connected(const std::string& id) override {
    std::lock_guard lock(mutex_);
    ++connected_asks;
    auto it = connections_.find(id);
    return it != connections_.end() && it->second.up;
  }
  void RegReadEvent(const std::string& id, PortlinkReceiveEvent e) override { Reg(id, "read", [&](Connection& c) { c.read = e; }); }
  void RegMonitorEvent(const std::string& id, PortlinkMonitorEvent e) override {
    Reg(id, "monitor", [&](Connection& c) { c.monitor = e; });
  }
  void RegTrapEvent(const std::string& id, PortlinkTrapEvent e) override { Reg(id, "trap", [&](Connection& c) { c.trap = e; }); }
  void RegLogEvent(const std::string& id, PortlinkLogEvent e) override { Reg(id, "log", [&](Connection& c) { c.log = e; }); }
  void RegConnectedEvent(const std::string& id, PortlinkSocketEvent e) override {
    Reg(id, "connected", [&](Connection& c) { c.connected = e; });
  }
  void RegDisconnectedEvent(const std::string& id, PortlinkSocketEvent e) override {
    Reg(id, "disconnected", [&](Connection& c) { c.disconnected = e; });
  }
  std::string LastError() override { return {}; }

  // ---- test side
  bool Has(const std::string& id) {
    std::lock_guard lock(mutex_);
    return connections_.count(id) > 0;
  }
  Connection Get(const std::string& id) {
    std::lock_guard lock(mutex_);
    return connections_.at(id);
  }
  // One member of a connection, copied alone.
  template <typename T>
  T Field(const std::string& id, T Connection::*member) {
    std::lock_guard lock(mutex_);
    return connections_.at(id).*member;
  }
  void SetUp(const std::string& id, bool up) {
    PortlinkSocketEvent event;
    {
      std::lock_guard lock(mutex_);
      auto& c = connections_.at(id);
      c.up = up;
      event = up ? c.connected : c.disconnected;
    }
    if (event.function) event.function(event.context, "{}");
  }
  // Delivers a chunk as the library's receive thread would.
  void Receive(const std::string& id, const TBytes& bytes) {
    std::shared_lock callbacks(callbacks_mutex_);
    PortlinkReceiveEvent read;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(id);
      if (it == connections_.end()) return;
      read = it->second.read;
    }
    if (read.function) read.function(read.context, bytes.data(), static_cast<uint32_t>(bytes.size()), "");
  }
  // Runs at the end of each OpenExt, as a connection that comes up at once.
  std::function<void(const std::string& id)> after_open;
  void SendRecord(const std::string& id, const std::string& kind, const std::string& json) {
    PortlinkRecordEvent event;
    {
      std::lock_guard lock(mutex_);
      auto& c = connections_.at(id);
      event = kind == "trap" ? c.trap : kind == "log" ? c.log : c.monitor;
    }
    if (event.function) event.function(event.context, json.c_str());
  }
  std::vector<TBytes> Data(const std::string& id) { return Field(id, &Connection::data); }
  // All data bytes of the connection, joined.
  TBytes Joined(const std::string& id) {
    std::lock_guard lock(mutex_);
    TBytes all;
    for (const auto& chunk : connections_.at(id).data) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
  }
  size_t JoinedSize(const std::string& id) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& chunk : connections_.at(id).data) n += chunk.size();
    return n;
  }
  std::vector<std::string> Timeline(const std::string& id) { return Field(id, &Connection::timeline); }
  void SetRefuses(const std::string& id, bool refuses) {
    std::lock_guard lock(mutex_);
    connections_.at(id).refuses = refuses;
  }
  std::vector<TBytes> Commands(const std::string& id) { return Field(id, &Connection::commands); }
  TBytes Stream(const std::string& id) { return Field(id, &Connection::stream); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls;
  }

  // The next WriteBytes blocks until ReleaseWrite: a sender caught mid-write.
  void HoldNextWrite() { hold_next_write_.Arm(); }
  bool WriteHeld() { return hold_next_write_.Held(); }
  void ReleaseWrite() { hold_next_write_.Release(); }
  bool open_result = true;
  // False: data is taken and forgotten (a test that measures the bridge's memory).
  std::atomic<bool> keep_data{true};
  std::vector<std::string> calls;
  int connected_asks = 0;

  // A one-shot gate: the first caller after Arm waits in it until Release.
  class Gate {
   public:
    void Arm() {
      std::lock_guard lock(mutex_);
      armed_ = true;
      released_ = false;
    }
    bool Held() {
      std::lock_guard lock(mutex_);
      return held_;
    }
    void Release() {
      std::lock_guard lock(mutex_);
      released_ = true;
      cv_.notify_all();
    }
    void Pass() {
      std::unique_lock lock(mutex_);
      if (!armed_) return;
      armed_ = false;
      held_ = true;
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      held_ = false;
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool armed_ = false, held_ = false, released_ = false;
  };

 private:
  Gate hold_next_write_;
  void Reg(const std::string& id, const std::string& what, const std::function<void(Connection&)>& set) {
    std::lock_guard lock(mutex_);
    calls.push_back("Reg" + what + " " + id);
    if (auto it = connections_.find(id); it != connections_.end()) set(it->second);
  }
  std::shared_mutex callbacks_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Connection> connections_;
};

// A virtual port in memory; the test raises its events as the main loop would.
// Events are serialised as on a main loop: the test's own and those the port
// raises itself (after ResumeRead, on a thread of its own) never overlap.
class FakePort : public IVirtualPort {
 public:
  explicit FakePort(std::string name) : name_(std::move(name)) {}
  ~FakePort() override {
    {
      std::lock_guard lock(jobs_mutex_);
      stop_ = true;
    }
    jobs_cv_.notify_all();
    if (loop_.joinable()) loop_.join();
  }
  const std::string& Name() const override { return name_; }
  uint64_t Subscribe(VirtualPortEvents events) override {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
    return ++token_;
  }
  void Unsubscribe(uint64_t token) override {
    std::lock_guard loop(loop_mutex_);  // waits for a running handler
    std::lock_guard lock(mutex_);
    if (token == token_) events_ = {};
  }
  bool IsCreated() const override { return created; }
  bool IsOpened() const override { return opened; }
  SessionId Session() const override { return opened ? session.load() : kNoSession; }
  std::string PortOpenAppPath() const override { return opened ? "/usr/bin/app" : ""; }
  int32_t PortOpenAppId() const override { return opened ? 42 : 0; }
  int32_t Baudrate() const override { return baudrate; }
  void SetBaudrate(int32_t v) override { baudrate = v; }
  int32_t Databits() const override { return databits; }
  void SetDatabits(int32_t v) override { databits = v; }
  int32_t Parity() const override { return parity; }
  void SetParity(int32_t v) override { parity = v; }
  int32_t StopBits() const override { return stop_bits; }
  void SetStopBits(int32_t v) override { stop_bits = v; }
  bool SetCTS(bool) override { return lines_settable; }
  bool SetDSR(bool) override { return lines_settable; }
  bool SetDCD(bool) override { return lines_settable; }
  bool SetRING(bool) override { return false; }
  bool SetBreak(bool) override { return false; }
  bool SetStrictBaudrate(bool) override { return true; }
  size_t Read(std::span<uint8_t> buffer) override {
    std::lock_guard lock(mutex_);
    largest_read_request = std::max(largest_read_request, buffer.size());
    const size_t n = std::min(buffer.size(), input.size());
    std::copy_n(input.begin(), n, buffer.begin());
    input.erase(input.begin(), input.begin() + static_cast<long>(n));
    return n;
  }
  size_t HangUp() override {
    std::lock_guard loop(loop_mutex_);
    std::lock_guard lock(mutex_);
    created = false;
    opened = false;
    return std::exchange(input, {}).size();
  }
  void ResumeRead() override {
    ++resumes;
    Post([this] {
      paused_ = false;
      DeliverInput();
    });
  }
  // Takes what the application's buffer has room for (write_room bytes not yet
  // read by AppReads), waiting for room up to `max_wait` while `cancel` allows.
  size_t Write(SessionId for_session, std::span<const uint8_t> data, std::chrono::milliseconds max_wait,
               const std::function<bool()>& cancel) override {
    // A write that may wait for room can be caught mid-write; one that may not
    // finds the port full while `full_at_once` is set.
    if (max_wait.count() > 0) hold_next_write.Pass();
    if (max_wait.count() == 0 && full_at_once) return 0;
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    size_t done = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (for_session == kNoSession || for_session != Session()) break;
      const size_t unread = output.size() - consumed_;
      const size_t room = write_room > unread ? write_room - unread : 0;
      const size_t n = std::min(data.size() - done, room);
      output.insert(output.end(), data.begin() + static_cast<long>(done), data.begin() + static_cast<long>(done + n));
      done += n;
      if (done == data.size() || std::chrono::steady_clock::now() >= deadline || (cancel && cancel())) break;
      room_cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return done;
  }

  // ---- test side: raise an event as the main loop would
  template <typename F>
  void Raise(F&& f) {
    std::lock_guard loop(loop_mutex_);
    VirtualPortEvents events;
    {
      std::lock_guard lock(mutex_);
      events = events_;
    }
    f(events);
  }
  // The application writes: OnRxChar is raised while bytes wait and the bridge
  // takes them; one that takes nothing pauses the port until ResumeRead.
  void AppWrites(const TBytes& bytes) {
    {
      std::lock_guard lock(mutex_);
      input.insert(input.end(), bytes.begin(), bytes.end());
    }
    std::lock_guard loop(loop_mutex_);
    DeliverInput();
  }
  void OpenClose(bool open) {
    if (open) session = ++sessions_;
    opened = open;
    const SessionId of = session;
    room_cv_.notify_all();
    Raise([&](VirtualPortEvents& e) {
      if (e.OnOpenClose) e.OnOpenClose(open, of);
    });
  }
  // The application reads `n` bytes: room for as many more.
  void AppReads(size_t n) {
    {
      std::lock_guard lock(mutex_);
      consumed_ = std::min(output.size(), consumed_ + n);
    }
    room_cv_.notify_all();
  }
  TBytes Output() {
    std::lock_guard lock(mutex_);
    return output;
  }
  size_t OutputSize() {
    std::lock_guard lock(mutex_);
    return output.size();
  }
  size_t InputWaiting() {
    std::lock_guard lock(mutex_);
    return input.size();
  }
  bool Paused() {
    std::lock_guard loop(loop_mutex_);
    return paused_;
  }
  bool HasSubscriber() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(events_.OnRxChar);
  }

  std::atomic<bool> created{true}, opened{false};
  std::atomic<SessionId> session{kNoSession};  // the last opened
  std::atomic<int32_t> baudrate{9600}, databits{8}, parity{0}, stop_bits{0};
  bool lines_settable = true;
  std::atomic<size_t> write_room{SIZE_MAX};
  std::atomic<bool> full_at_once{false};
  std::atomic<int> resumes{0};
  // OnRxChar events raised: each one a turn of the port's loop.
  std::atomic<int> rx_events{0};
  FakePortlink::Gate hold_next_write;
  size_t largest_read_request = 0;
  TBytes input;

 private:
  // Under loop_mutex_.
  void DeliverInput() {
    while (!paused_) {
      VirtualPortEvents events;
      size_t waiting;
      {
        std::lock_guard lock(mutex_);
        events = events_;
        waiting = input.size();
        if (waiting > 0 && !events.OnRxChar) input.clear();  // no taker: dropped
      }
      if (waiting == 0 || !events.OnRxChar) return;
      ++rx_events;
      events.OnRxChar(static_cast<int32_t>(waiting));
      if (InputWaiting() == waiting) paused_ = true;
    }
  }
  void Post(std::function<void()> job) {
    std::lock_guard lock(jobs_mutex_);
    if (stop_) return;
    jobs_.push_back(std::move(job));
    if (!loop_.joinable()) loop_ = std::thread([this] { RunJobs(); });
    jobs_cv_.notify_all();
  }
  void RunJobs() {
    std::unique_lock lock(jobs_mutex_);
    for (;;) {
      jobs_cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      {
        std::lock_guard loop(loop_mutex_);
        job();
      }
      lock.lock();
    }
  }

  std::string name_;
  SessionId sessions_ = kNoSession;
  mutable std::mutex mutex_;
  std::condition_variable room_cv_;
  VirtualPortEvents events_;
  uint64_t token_ = 0;
  TBytes output;
  size_t consumed_ = 0;
  std::mutex loop_mutex_;
  bool paused_ = false;  // under loop_mutex_
  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread loop_;
};

class FakeBus : public IVirtualPortBus {
 public:
  std::shared_ptr<IVirtualPort> CreateOrAttach(const std::string& name) override {
    if (fail) throw std::runtime_error("no such bus");
    auto& port = ports[name];
    if (!port) port = std::make_shared<FakePort>(name);
    return port;
  }
  bool Remove(const std::string& name) override {
    auto it = ports.find(name);
    if (it == ports.end()) return true;
    if (it->second->opened) return false;
    ports.erase(it);
    return true;
  }
  bool Exists(const std::string& name) const override { return ports.count(name) > 0; }
  int32_t CountVirtualPort() const override { return static_cast<int32_t>(ports.size()); }
  std::string EnumVirtualPort(int32_t) const override { return {}; }
  void ResetBus() override { ports.clear(); }

  std::map<std::string, std::shared_ptr<FakePort>> ports;
  bool fail = false;
};

// A bridge on fakes, with records collected.
struct BridgeFixture {
  std::shared_ptr<FakePortlink> portlink = std::make_shared<FakePortlink>();
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::mutex records_mutex;
  std::vector<Json> logs, monitors, traps;

  TBridgeEnvironment Env() { return {portlink, bus}; }
  std::unique_ptr<TBridgeAX> Make(const Json& config, const std::string& name = "COM7") {
    auto bridge = TBridgeAX::Create(Env(), name, config);
    Collect(*bridge);
    return bridge;
  }
  void Collect(TBridge& bridge) {
    bridge.SetOnLog([this](IBridge&, const Json& r) {
      std::lock_guard lock(records_mutex);
      logs.push_back(r);
    });
    bridge.SetOnMonitor([this](IBridge&, const Json& r) {
      std::lock_guard lock(records_mutex);
      monitors.push_back(r);
    });
    bridge.SetOnTrap([this](IBridge&, const Json& r) {
      std::lock_guard lock(records_mutex);
      traps.push_back(r);
    });
  }
  std::vector<Json> Monitors() {
    std::lock_guard lock(records_mutex);
    return monitors;
  }
  std::vector<Json> Logs() {
    std::lock_guard lock(records_mutex);
    return logs;
  }
  FakePort& Port(const std::string& name = "COM7") { return *bus->ports.at(name); }
};

// Bytes the bridge's "LostData" log records of `event` name ("<n> bytes of ...
// data ..."), counting only records whose message contains `containing`.
inline size_t LostBytesLogged(const std::vector<Json>& logs, const std::string& event,
                              const std::string& containing = "") {
  size_t bytes = 0;
  for (const auto& r : logs) {
    if (r["Event"] != event || r["Data"]["Type"] != "LostData") continue;
    const std::string message = r["Data"]["Message"];
    if (message.find(containing) != std::string::npos) bytes += std::stoul(message);
  }
  return bytes;
}

inline Json ClientConfig(std::vector<Json> clients = {}) {
  Json config = {{"PortName", "COM7"}, {"PortEnable", "True"}, {"WorkMode", "TCPClient"}, {"StrictBaudrate", "False"}};
  config["TCPClients"] = Json::array();
  for (auto& c : clients) config["TCPClients"].push_back(c);
  return config;
}

inline Json Client(const std::string& host, int port, bool realcom = false) {
  return {{"Host", host}, {"Port", std::to_string(port)}, {"BoundIP", ""}, {"RealCom", realcom ? "True" : "False"}};
}

}  // namespace pv::test
