// The management protocol's test fixture: the real server, connection table,
// server methods and device/log stores over loopback, with the service and the
// devices stood in for; clients are real protocol clients.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceStore.h"
#include "LogStore.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"
#include "pv/RpcClient.h"
#include "rpc/ManagementProtocol.h"

namespace pv::rpctest {

using testsupport::FillLog;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::kSlowdown;
using protocol::RpcClient;
using protocol::RpcFailure;

// Shared by LoopbackServerOptions and RpcFixture::Client, so the fixture's clients authenticate
// unless a test changes the server's secret.
inline constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Devices that answer as a test says.
class FakeCommands final : public IDeviceCommands {
 public:
  // Counters and the arguments of the latest call; a later call overwrites the last_ values, and
  // last_ip is shared by all four operations.
  struct Calls {
    int set_name = 0, set_ip = 0, restore = 0, search = 0;
    DeviceBytes last_name, last_ip, last_mac, last_new_ip, last_mask, last_gateway;
  };
  // What a search reports, in order ("{}" ticks and records), and its message.
  std::vector<std::string> search_texts;
  std::string search_message;
  // These answers are set by the test without the lock, so set them before sending the call that
  // reads them.
  bool set_name_result = true, set_ip_result = true, restore_result = true;
  std::string restore_message = "no answer from the device";

  std::string SearchDevicesExt(const DeviceBytes&, const DeviceBytes& ip,
                               const std::function<void(const std::string&)>& on_text) override {
    {
      // The lock covers only the recording. The texts are reported after it is released, so a
      // callback may call Snapshot() without deadlock and a slow one does not hold up other
      // commands.
      std::lock_guard lock(mutex_);
      ++calls_.search;
      calls_.last_ip = ip;
    }
    for (const auto& text : search_texts) on_text(text);
    return search_message;
  }
  bool SetDeviceName(const DeviceBytes&, const DeviceBytes& ip, const DeviceBytes& mac, const DeviceBytes& name,
                     const DeviceBytes&, std::string& message) override {
    std::lock_guard lock(mutex_);
    ++calls_.set_name;
    calls_.last_ip = ip;
    calls_.last_mac = mac;
    calls_.last_name = name;
    // The message is written only on refusal; after a success the caller's string is as it was
    // passed in.
    if (!set_name_result) message = "timed out";
    return set_name_result;
  }
  bool SetDeviceIP(const DeviceBytes&, const DeviceBytes& ip, const DeviceBytes& mac, const DeviceBytes& new_ip,
                   const DeviceBytes& mask, const DeviceBytes& gateway, std::string& message) override {
    std::lock_guard lock(mutex_);
    ++calls_.set_ip;
    // last_ip is the address the device is reached at, last_new_ip the one it is to get; a test
    // can thus tell whether the two were swapped.
    calls_.last_ip = ip;
    calls_.last_mac = mac;
    calls_.last_new_ip = new_ip;
    calls_.last_mask = mask;
    calls_.last_gateway = gateway;
    if (!set_ip_result) message = "timed out";
    return set_ip_result;
  }
  bool RestoreFactorySettings(const DeviceBytes&, const DeviceBytes& ip, const DeviceBytes& mac,
                              std::string& message) override {
    std::lock_guard lock(mutex_);
    ++calls_.restore;
    calls_.last_ip = ip;
    calls_.last_mac = mac;
    if (!restore_result) message = restore_message;
    return restore_result;
  }
  // Returns a copy made under the lock, so the counters and arguments belong to one moment even
  // while a server call is running.
  Calls Snapshot() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  Calls calls_;
};

// The service module as the server methods see it: devices and logs go to the
// real stores, the rest is recorded and answered as the test set it up.
class FakeService final : public IBridgeService {
 public:
  // Keeps plain references, so both stores must outlive the service; RpcFixture declares them
  // before service_ for that.
  FakeService(IDeviceStore& devices, ILogStore& logs) : devices_(devices), logs_(logs) {}

  struct Call {
    std::string method;
    Json arg;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Counts exact name matches, calls that were made to fail included; a method never called gives
  // 0.
  int CountOf(const std::string& method) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += c.method == method;
    return n;
  }
  // A method named here fails with this message.
  std::map<std::string, std::string> failures;
  // The answer of the methods that go through Bool(); device and log methods return what the real
  // stores say.
  bool bool_result = true;

  // Bool() runs first, so the call is recorded whatever `save` is. With bool_result true and save
  // false the answer is still false, which lets a test see that the flag came through.
  bool CreateBridge(const Json& arg, bool save) override { return Bool("CreateBridge", arg) && save; }
  bool DeleteBridge(const Json& arg) override { return Bool("DeleteBridge", arg); }
  Json GetDeviceList(const Json& arg) override {
    Record("GetDeviceList", arg);
    return devices_.GetDeviceList(arg);
  }
  Json GetRealPortList(const Json& arg) override {
    Record("GetRealPortList", arg);
    return Json{{"RealPortList", Json::array({Json{{"PortName", "ttyS0"}}})}};
  }
  Json GetVirtualPortList(const Json& arg) override {
    Record("GetVirtualPortList", arg);
    return Json{{"VirtualPortList", Json::array()}};
  }
  bool CreateDevice(Json& arg) override {
    // Recorded before the store gets the argument, which it may change: the recorded copy is what
    // the server method passed in. A failure set for this method leaves the store untouched.
    Record("CreateDevice", arg);
    return devices_.CreateDevice(arg);
  }
  bool DeleteDevice(const Json& arg) override {
    Record("DeleteDevice", arg);
    return devices_.DeleteDevice(arg);
  }
  Json GetAllPortList() override {
    Record("GetAllPortList", nullptr);
    return Json{{"AllPortList", Json::array({Json{{"PortName", "COM5"}}})}};
  }
  bool StartBridgeMonitoring(const Json& arg) override { return Bool("StartBridgeMonitoring", arg); }
  bool StopBridgeMonitoring(const Json& arg) override { return Bool("StopBridgeMonitoring", arg); }
  std::string GetServiceName() const override { return "BridgeService"; }
  Json GetBridgeServiceProperties(const Json& arg) override {
    Record("GetBridgeServiceProperties", arg);
    return Json{{"ServicePort", 40808}, {"ServiceName", "BridgeService"}};
  }
  bool SetBridgeServiceProperties(const Json& arg) override { return Bool("SetBridgeServiceProperties", arg); }
  std::unique_ptr<protocol::TextSource> GetLogs(const Json& arg) override {
    Record("GetLogs", arg);
    return logs_.GetLogs(arg);
  }
  bool DeleteLogs(const Json& arg) override {
    Record("DeleteLogs", arg);
    return logs_.DeleteLogs(arg);
  }
  // Takes no argument, so null is recorded; a failure set under this name is thrown from here as
  // well.
  void StopAllBridgeMonitoring() override { Record("StopAllBridgeMonitoring", nullptr); }

 private:
  // Notes the call and looks up its failure in one locked step, then throws after the lock is
  // released. A failing call is therefore still recorded. An empty message in `failures` counts as
  // no failure.
  void Record(const std::string& method, const Json& arg) {
    std::string failure;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({method, arg});
      auto it = failures.find(method);
      if (it != failures.end()) failure = it->second;
    }
    if (!failure.empty()) throw BridgeServiceError(failure);
  }
  // A failure set by the test wins over the argument check, because Record() throws first. Every
  // method that comes through here needs an object with "PortName", SetBridgeServiceProperties
  // included; without it the call is recorded and then throws.
  bool Bool(const std::string& method, const Json& arg) {
    Record(method, arg);
    if (!arg.is_object() || !arg.contains("PortName")) throw BridgeServiceError(method + ": \"PortName\" is missing");
    return bool_result;
  }

  IDeviceStore& devices_;
  ILogStore& logs_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// One call of the service_control hook that RpcFixture::Start installs, in the order they came in.
struct ServiceControlCall {
  std::string action;
  Json arg;
};

// The server's options with the tests' secret, on 127.0.0.1 only.
inline rpc::RpcServerOptions LoopbackServerOptions() {
  rpc::RpcServerOptions options;
  options.secret = kSecret;
  options.listen_address = "127.0.0.1";
  return options;
}

// The whole management side on 127.0.0.1 with an ephemeral port.
class RpcFixture : public ::testing::Test {
 protected:
  // Starts the server with the default options; a test that needs others calls Start again with
  // its own adjustment.
  void SetUp() override { Start({}); }
  // The server goes first, while the service, the stores and the hooks it calls into still exist.
  void TearDown() override { protocol_.reset(); }

  // Restarts the server with changed options.
  void Start(const std::function<void(rpc::ManagementOptions&)>& adjust) {
    // The old server must be gone before a new one is made on the same service. Clients made
    // earlier lose their connection and have to be made again.
    protocol_.reset();
    // Built once, so stored devices, logs and recorded calls survive a restart of the server. The
    // order matters: the stores refer to the databases, and the service refers to the stores.
    if (!config_db_) {
      config_db_ = storage::MakeConfigDatabase(dir_.Path());
      log_db_ = storage::MakeLogDatabase(dir_.Path());
      devices_ = std::make_unique<DeviceStore>(*config_db_, &commands_);
      logs_ = std::make_unique<LogStore>(*log_db_);
      service_ = std::make_unique<FakeService>(*devices_, *logs_);
    }
    rpc::ManagementOptions options;
    options.server = LoopbackServerOptions();
    options.methods.commands = &commands_;
    // The hooks capture the fixture itself, so the server may not outlive it.
    options.methods.store_found_device = [this](Json& record) { devices_->StoreFoundDevice(record); };
    options.methods.local_ips = [] { return std::string("10.0.0.5,192.168.1.7"); };
    options.methods.service_control = [this](const std::string& action, const Json& arg) {
      std::lock_guard lock(control_mutex_);
      control_calls_.push_back({action, arg});
    };
    // Runs last, so a test can replace any default set above, the secret and the hooks included.
    // SetUp passes an empty function, which is skipped.
    if (adjust) adjust(options);
    protocol_ = std::make_unique<rpc::ManagementProtocol>(*service_, std::move(options));
    // Port 0 lets the system choose, so the real number is known only after the start and may
    // differ after each restart.
    protocol_->StartServer(0);
    port_ = protocol_->ServerPort();
  }

  // An authenticated client with the given properties (none when null).
  std::unique_ptr<RpcClient> Client(const Json& properties = Json{{"AppName", "BridgeManager"}}) {
    auto client = std::make_unique<RpcClient>();
    client->Open("127.0.0.1", port_, kSecret, properties);
    return client;
  }
  // Connected but not authenticated, for tests of what the server does before or during
  // authentication.
  std::unique_ptr<RpcClient> Raw() {
    auto client = std::make_unique<RpcClient>();
    client->Connect("127.0.0.1", port_);
    return client;
  }

  // The error code of a call, 0 when it succeeded.
  static int ErrorOf(const std::function<void()>& call, std::string* message = nullptr) {
    // Only an RpcFailure becomes a code. Any other exception passes through and fails the test, so
    // a broken connection is not mistaken for an answer; `message` is left alone on success.
    try {
      call();
    } catch (const RpcFailure& failure) {
      if (message) *message = failure.Error().message;
      return failure.Error().code;
    }
    return 0;
  }

  // Waits for the server to close the connection: the next read ends.
  static bool ClosedByServer(RpcClient& client, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      // Rounded down to whole milliseconds, so with 0.4 ms left this is 0, and it can be negative
      // if the deadline has just passed; the read below therefore gets at least 1.
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      try {
        // No line means either that the time ran out or that the connection ended, and IsOpen()
        // tells which. Lines that still arrive are dropped and the wait goes on with the time
        // left.
        if (!client.ReadRawLine(std::max(left, 1))) return !client.IsOpen();
      } catch (const std::exception&) {
        // A read that throws also counts as a closed connection.
        return true;
      }
    }
    return false;
  }

  std::vector<ServiceControlCall> ControlCalls() {
    std::lock_guard lock(control_mutex_);
    return control_calls_;
  }

  // Members are destroyed in reverse order, so the directory outlasts the databases in it, and the
  // databases outlast the stores.
  TempDir dir_;
  std::unique_ptr<Database> config_db_, log_db_;
  FakeCommands commands_;
  std::unique_ptr<DeviceStore> devices_;
  std::unique_ptr<LogStore> logs_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<rpc::ManagementProtocol> protocol_;
  uint16_t port_ = 0;
  // Declared after protocol_, so these two are destroyed before it; that works because TearDown
  // has already ended the server whose hook uses them.
  std::mutex control_mutex_;
  std::vector<ServiceControlCall> control_calls_;
};

}  // namespace pv::rpctest
