// The service with the real port engine on pseudo-terminals (in a folder of the
// test's own) and the real socket library, bridging to a fake device server;
// the real machine's host.
#include "EngineBridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "FakeDeviceServer.h"
#include "ServiceTestSupport.h"
#include "SystemHost.h"
#include "pv/MainLoop.h"
#include "pv/Portlink.h"
#include "pv/PtyPortBus.h"

namespace pv {
namespace {

using testsupport::ServiceFixture;
using testsupport::WaitUntil;

// The loop thread, the port bus and the fake device live for one test each. Bridges come from the
// make_bridge hook, which builds them from env_, so the tests drive only service_ and watch the
// port links, the device and the pushed records.
class EngineBridgeTest : public ::testing::Test, public ServiceFixture {
 protected:
  // The loop is already running when the first work is handed to the main thread, and env_ is
  // complete before the service that builds bridges from it exists.
  void SetUp() override {
    loop_thread_ = std::thread([this] { loop_.Run(); });
    ports_ = dir.Path() / "ports";
    std::filesystem::create_directories(ports_);
    RunInMainThread([&] {
      PtyPortSettings settings;
      settings.port_folder = ports_.string();
      env_.ports = MakePtyPortBus(settings);
    });
    env_.portlink = MakePortlinkLibrary();
    ServiceHost host = Host();
    host.make_bridge = [this](TBridgeService& s, const std::string& name, const Json& config) {
      return MakeEngineBridge(s, env_, name, config);
    };
    // The hook holds the bus weakly, so the service's copy of it does not prolong the bus's life.
    // Once the bus is gone there is nothing left to remove, which counts as success.
    std::weak_ptr<IVirtualPortBus> bus = env_.ports;
    host.remove_kept_port = [bus](const std::string& name) {
      auto live = bus.lock();
      return !live || live->Remove(name);
    };
    protocol->connections = 1;
    service_ = std::make_unique<TBridgeService>(std::move(host));
  }
  // The reverse of SetUp: the service goes first because its hook uses env_, then env_ is emptied
  // on the main thread while the loop still runs, and only then is the loop stopped and joined.
  void TearDown() override {
    service_.reset();
    RunInMainThread([&] { env_ = {}; });
    loop_.Stop();
    loop_thread_.join();
  }
  // Flags and the port number are passed as strings, "True" and "False" included. The single TCP
  // client points at the fake device's own port.
  Json Config(const std::string& name) {
    return Json{{"PortName", name},
                {"PortEnable", "True"},
                {"WorkMode", "TCPClient"},
                {"StrictBaudrate", "False"},
                {"TCPClients", Json::array({Json{{"Host", device_.Host()},
                                                 {"Port", std::to_string(device_.Port())},
                                                 {"BoundIP", ""},
                                                 {"RealCom", "False"}}})}};
  }
  // Searches everything pushed so far, so an event that came before the call counts too; callers
  // poll it through WaitUntil.
  bool PushedEvent(const std::string& event, const std::string& message) {
    for (const auto& p : Pushed())
      if (p.record["Event"] == event && p.record["Data"]["Message"] == message) return true;
    return false;
  }

  MainLoop loop_;
  std::thread loop_thread_;
  std::filesystem::path ports_;
  TBridgeEnvironment env_;
  pv::testing::FakeDeviceServer device_;
  std::unique_ptr<TBridgeService> service_;
};

TEST_F(EngineBridgeTest, BridgeCarriesDataReportsLineEventsAndRefusesChangesWhileHeld) {
  service_->CreateBridge(Config("COM21"), true);
  const auto link = ports_ / "COM21";
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  ASSERT_TRUE(device_.WaitForAccepts(1));
  // The device can see the connection before the service reports it, hence the polling.
  EXPECT_TRUE(WaitUntil([&] {
    return service_->GetVirtualPortList(Json())["VirtualPortList"][0]["TCPClients"][0].value("Connected", "") == "True";
  }));
  service_->StartBridgeMonitoring(Json{{"PortName", "COM21"}});

  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WaitUntil([&] { return PushedEvent("OnOpenClose", "打开"); }));
  // Each attempt writes "ping" again, so the device may end up with more than four bytes; only the
  // size is checked.
  ASSERT_TRUE(WaitUntil([&] {
    if (write(fd, "ping", 4) != 4) return false;
    return device_.WaitForReceivedSize(4, std::chrono::milliseconds(200));
  }));
  const uint8_t pong[] = {'p', 'o', 'n', 'g'};
  ASSERT_TRUE(device_.Send(pong));
  char buffer[16] = {};
  ASSERT_TRUE(WaitUntil([&] { return read(fd, buffer, sizeof buffer) > 0; }));
  EXPECT_EQ(std::string(buffer, 4), "pong");

  // The lower-case name must hit the port held as COM21, and the message repeats the spelling of
  // the request.
  try {
    service_->CreateBridge(Config("com21"), true);
    FAIL() << "a held port must not be replaced";
  } catch (const BridgeServiceError& e) {
    // The holder is this very process, which the port layer does not name.
    EXPECT_TRUE(std::string(e.what()).starts_with("虚拟串口 \"com21\" 已在使用中 \"")) << e.what();
  }
  EXPECT_THROW(service_->DeleteBridge(Json{{"PortName", "COM21"}}), BridgeServiceError);

  // Closing the last descriptor releases the port. The test waits for the close event before
  // deleting, because the same deletion was refused while the port was held.
  close(fd);
  EXPECT_TRUE(WaitUntil([&] { return PushedEvent("OnOpenClose", "关闭"); }));
  EXPECT_TRUE(service_->DeleteBridge(Json{{"PortName", "COM21"}}));
  EXPECT_FALSE(std::filesystem::exists(link));
  EXPECT_TRUE(device_.WaitForNoConnection());
}

// Disabling makes CreateBridge return false and drops the device connection, yet the row remains
// for DeleteBridge to find.
TEST_F(EngineBridgeTest, DisabledBridgesKeptPortIsRemovedByDelete) {
  service_->CreateBridge(Config("COM22"), true);
  const auto link = ports_ / "COM22";
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  Json disabled = Config("COM22");
  disabled["PortEnable"] = "False";
  EXPECT_FALSE(service_->CreateBridge(disabled, true));
  EXPECT_TRUE(device_.WaitForNoConnection());
  EXPECT_TRUE(service_->DeleteBridge(Json{{"PortName", "COM22"}}));
  EXPECT_FALSE(std::filesystem::exists(link)) << "the kept port goes with its row";
}

// The machine's own device command library behind the service: a block it
// refuses as a whole reaches the service as a failure instead of being dropped.
TEST_F(EngineBridgeTest, TheDeviceLibrarysRefusalReachesTheService) {
  TBridgeEnvironment env;
  ServiceHost host = MakeSystemHost({dir.Path(), ports_.string(), ""}, events, env);
  try {
    host.init_scoutcmd(R"({"DeviceNameCharset":"no-such-charset"})");
    ADD_FAILURE() << "the refusal was dropped";
  } catch (const BridgeServiceError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-charset"), std::string::npos) << e.what();
  }
  // A refused block must not spoil the library for a valid one that follows.
  EXPECT_NO_THROW(host.init_scoutcmd(R"({"DeviceNameCharset":"UTF-8"})"));
  // The host was made with env, so it is cleared first, both while the loop still runs.
  RunInMainThread([&] {
    host = {};
    env = {};
  });
}

}  // namespace
}  // namespace pv
