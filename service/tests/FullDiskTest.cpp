// The real executable with its data folder (and the port folder inside it, the
// default when not run as root) on a small disk of the test's own that fills
// up: a change the disk refuses leaves the running bridge as it was, and a
// start on the full disk brings its ports back once there is room again.
#include <signal.h>

#include <gtest/gtest.h>

#include "FakeDeviceServer.h"
#include "PortvaneProcess.h"
#include "Sanitizers.h"
#include "ServiceProcessSupport.h"
#include "ServiceTestSupport.h"
#include "SmallDisk.h"
#include "pv/RpcClient.h"

namespace pv {
namespace {

using testsupport::BridgeConfig;
using testsupport::SaveBridge;
using testsupport::SmallDisk;
using testsupport::WaitUntil;

constexpr size_t kDiskSize = 16 << 20;
const auto kDeadline = testsupport::kSlowdown * std::chrono::seconds(30);

// The service's data folder on a small disk, with one saved bridge COM7 to a
// fake device.
struct ServiceOnSmallDisk {
  SmallDisk disk{kDiskSize};  // first made, last gone: the service runs inside it
  std::filesystem::path data = disk.Path() / "data";
  std::filesystem::path link = data / "ports" / "COM7";
  pv::testing::FakeDeviceServer device;
  std::unique_ptr<pv::testing::PortvaneProcess> service;
  uint16_t port = 0;

  // Empty when the disk could be made.
  std::string Unavailable() {
    if (!disk.Unavailable().empty()) return "no small disk of the test's own: " + disk.Unavailable();
    service = std::make_unique<pv::testing::PortvaneProcess>(PORTVANE_BINARY, data, data / "ports");
    port = SaveBridge(data, device);
    return {};
  }
  ~ServiceOnSmallDisk() {
    if (service) service->Stop(SIGKILL);
  }

  Json Call(protocol::RpcClient& client, const char* method, const Json& arg) {
    return client.CallServerMethod(method, arg.dump());
  }
  // COM7 as GetVirtualPortList shows it.
  Json Listed(protocol::RpcClient& client) {
    return Json::parse(Call(client, "GetVirtualPortList", Json::object()).get<std::string>())["VirtualPortList"].at(0);
  }
};

// The failure's message, "" when the call answered.
std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const protocol::RpcFailure& e) {
    return e.what();
  }
}

TEST(FullDiskTest, AChangeTheFullDiskRefusesLeavesTheRunningBridgeAsItWas) {
  ServiceOnSmallDisk s;
  if (const std::string reason = s.Unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  s.service->Start();
  ASSERT_TRUE(s.service->WaitReady(s.port)) << s.service->Output();
  ASSERT_TRUE(s.device.WaitForAccepts(1, kDeadline)) << s.service->Output();
  const auto target = std::filesystem::read_symlink(s.link);
  protocol::RpcClient client;
  client.Open("127.0.0.1", s.port, s.service->Secret(), Json());
  ASSERT_TRUE(WaitUntil([&] { return s.Listed(client)["TCPClients"][0].value("Connected", "") == "True"; }));

  s.disk.Fill();
  Json changed = BridgeConfig("COM7", s.device);
  changed["KeepAliveTime"] = 10000;
  for (const Json& arg : {changed, BridgeConfig("COM7", s.device, false)}) {
    EXPECT_NE(FailureOf([&] { s.Call(client, "CreateBridge", arg); }).find("database or disk is full"),
              std::string::npos)
        << arg;
  }
  EXPECT_NE(FailureOf([&] { s.Call(client, "DeleteBridge", Json{{"PortName", "COM7"}}); })
                .find("database or disk is full"),
            std::string::npos)
      << "a refused deletion is an error, not a bare false";

  const Json listed = s.Listed(client);
  EXPECT_EQ(listed["PortActive"], "True");
  EXPECT_FALSE(listed.contains("KeepAliveTime")) << "the stored configuration is the one that runs";
  EXPECT_EQ(listed["TCPClients"][0]["Connected"], "True");
  EXPECT_EQ(std::filesystem::read_symlink(s.link), target);
  EXPECT_EQ(s.device.AcceptCount(), 1u) << "the running bridge was left alone";

  s.disk.FreeUp();
  EXPECT_EQ(s.Call(client, "CreateBridge", changed), true);
  EXPECT_EQ(s.Listed(client)["KeepAliveTime"], 10000);
}

TEST(FullDiskTest, AStartOnAFullDiskBringsThePortsBackOnceThereIsRoom) {
  ServiceOnSmallDisk s;
  if (const std::string reason = s.Unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  s.service->Start();
  ASSERT_TRUE(s.service->WaitReady(s.port)) << s.service->Output();
  ASSERT_TRUE(std::filesystem::is_symlink(s.link)) << s.service->Output();
  ASSERT_TRUE(s.device.WaitForAccepts(1, kDeadline)) << s.service->Output();
  // The databases as a kill leaves them, so that they open without room; the
  // port folder as a stop leaves it, so that the port's record needs room.
  ASSERT_EQ(s.service->Stop(SIGKILL), 128 + SIGKILL);
  std::filesystem::remove(s.link);
  std::filesystem::remove(s.link.parent_path() / ".portvane-links");

  s.disk.Fill();
  s.service->Start();
  ASSERT_TRUE(s.service->WaitReady(s.port)) << s.service->Output();
  protocol::RpcClient client;
  client.Open("127.0.0.1", s.port, s.service->Secret(), Json());
  EXPECT_EQ(s.Listed(client)["PortActive"], "False") << "no room for the port's record";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(s.link)));

  s.disk.FreeUp();
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_symlink(s.link); }, kDeadline)) << s.service->Output();
  EXPECT_TRUE(WaitUntil([&] { return s.Listed(client)["PortActive"] == "True"; }, kDeadline));
  EXPECT_TRUE(s.device.WaitForAccepts(2, kDeadline)) << s.service->Output();
  EXPECT_EQ(s.service->Stop(SIGTERM), 0) << s.service->Output();
}

}  // namespace
}  // namespace pv
