// The real service under a low descriptor limit (as `ulimit -n 128` sets it),
// with a dozen bridges holding descriptors, while connections that never prove
// the secret keep coming: every connection is accepted and greeted, a client
// with the secret gets in at once and is served (a log read opens the log
// database, a new bridge a pseudo-terminal and a socket), and a bridge whose
// device dropped it connects again. Inside a network namespace of the test's
// own, so that the service's fixed ports are its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "NetNamespace.h"
#include "PortvaneProcess.h"
#include "ServiceStorage.h"
#include "ServiceUnderLoad.h"
#include "pv/RpcClient.h"

namespace pv {
namespace {

using namespace std::chrono_literals;
using admission::BridgeTo;
using admission::OpenDescriptorsOf;
using testsupport::kSlowdown;
using testsupport::TempDir;

constexpr uint16_t kPort = testing::PortvaneProcess::kManagementPort;

std::string UnderDescriptorPressure() {
  constexpr int kBridges = 12;
  TempDir dir;
  const auto data = dir.Path() / "data";
  testing::PortvaneProcess service(PORTVANE_BINARY, data, dir.Path() / "ports");
  std::vector<std::unique_ptr<testing::FakeDeviceServer>> devices;
  for (int i = 0; i <= kBridges; ++i) devices.push_back(std::make_unique<testing::FakeDeviceServer>());
  {
    auto cfg = storage::MakeConfigDatabase(data);
    for (int i = 0; i < kBridges; ++i) {
      const std::string name = "COM" + std::to_string(i + 1);
      storage::SaveBridge(*cfg, name, true, BridgeTo(name, *devices[i]).dump());
    }
  }
  service.LimitDescriptors(128);
  service.Start();
  const auto slow = std::chrono::seconds(20 * kSlowdown);
  if (!service.WaitReady(kPort, slow)) return "the service did not start\n" + service.Output();
  for (int i = 0; i < kBridges; ++i)
    if (!devices[i]->WaitForAccepts(1, slow)) return "bridge " + std::to_string(i + 1) + " did not connect\n";
  const std::string secret = service.Secret();
  const size_t in_use = OpenDescriptorsOf(service.Pid());

  std::string failures;
  auto fail = [&](const std::string& what) { failures += what + "\n"; };
  {
    admission::SilentFlood flood({{"127.0.0.1", admission::Addresses("127.0.1.", 1, 4)}}, kPort, 200);
    if (!testsupport::WaitUntil([&] { return flood.Made() >= 400; }, slow)) fail("the flood did not take place");
    // Every connection is taken and greeted, however many wait.
    if (!testsupport::WaitUntil([&] { return flood.Ungreeted() < 20; }, 5s * kSlowdown))
      fail(std::to_string(flood.Ungreeted()) + " of the flood's connections wait for their greeting");

    const auto login = admission::LogIn(secret, "127.0.2.1", "127.0.0.1", kPort, 0ms, 20s);
    std::printf("%zu descriptors in use of 128 before the flood; %zu silent connections; a client was greeted "
                "in %.1f ms\n",
                in_use, flood.Made(), login.greeted_ms);
    std::fflush(stdout);  // the namespace's process ends without flushing
    if (!login.in) fail("the client with the secret was shut out: " + login.why);
    // Far from the fault (no greeting in 20 s), generous for a loaded machine.
    if (login.greeted_ms > 2000.0 * kSlowdown) fail("the greeting took " + std::to_string(login.greeted_ms) + " ms");

    try {
      protocol::RpcClient client;
      client.Open("127.0.0.1", kPort, secret, Json{{"AppName", "BridgeManager"}}, 20000);
      client.CallServerMethod("GetLogs", R"({"SQLConditions":[]})");
      if (client.CallServerMethod("CreateBridge", BridgeTo("COM13", *devices[kBridges]).dump()) != Json(true))
        fail("the new bridge's port is not active");
      if (!devices[kBridges]->WaitForAccepts(1, slow)) fail("the new bridge did not connect");
      devices[0]->Reset();
      // Lost connections are tried again every five seconds.
      if (!devices[0]->WaitForAccepts(2, slow)) fail("the dropped bridge did not connect again");
    } catch (const std::exception& e) {
      fail(std::string("the client was not served: ") + e.what());
    }
  }
  if (const int status = service.Stop(SIGTERM); status != 0) fail("the service ended with " + std::to_string(status));
  if (!failures.empty()) failures += service.Output();
  return failures;
}

TEST(AdmissionUnderDescriptorPressure, ClientsGetInAndBridgesKeepTheirConnectionsWhileSilentConnectionsFlood) {
  testing::NetNamespace::Options options;
  options.timeout = std::chrono::seconds(150 * kSlowdown);
  const auto result = testing::NetNamespace::Run(options, UnderDescriptorPressure);
  if (!result.ran) GTEST_SKIP() << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

}  // namespace
}  // namespace pv
