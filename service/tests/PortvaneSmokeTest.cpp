// The real executable on a data folder of its own: a saved bridge to a fake
// device server comes up as a virtual port that carries data, SIGTERM stops the
// service in order, and the next start brings the same bridge back; a stop that
// meets clients changing the properties ends cleanly.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Database.h"
#include "FakeDeviceServer.h"
#include "PortvaneProcess.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"
#include "pv/RpcClient.h"

namespace pv {
namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(PortvaneSmokeTest, SavedBridgeComesUpCarriesDataAndComesBackAfterRestart) {
  TempDir dir;
  const auto data = dir.Path() / "data";
  const auto ports = dir.Path() / "ports";
  pv::testing::PortvaneProcess service(PORTVANE_BINARY, data, ports);  // makes the data folder
  pv::testing::FakeDeviceServer device;
  {
    auto cfg = storage::MakeConfigDatabase(data);
    const Json bridge{{"PortName", "COM7"},
                      {"PortEnable", "True"},
                      {"WorkMode", "TCPClient"},
                      {"StrictBaudrate", "False"},
                      {"TCPClients", Json::array({Json{{"Host", device.Host()},
                                                       {"Port", std::to_string(device.Port())},
                                                       {"BoundIP", ""},
                                                 {"RealCom", "False"}}})}};
    storage::SaveBridge(*cfg, "COM7", true, bridge.dump());
    storage::WriteConfigs(*cfg, "BridgeService", Json{{"ServicePort", FreeTcpPort()}}.dump());
  }
  const auto link = ports / "COM7";

  for (size_t run = 1; run <= 2; ++run) {
    service.Start();
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_symlink(link); }, std::chrono::seconds(20)))
        << "run " << run << ": no port\n"
        << service.Output();
    ASSERT_TRUE(device.WaitForAccepts(run, std::chrono::seconds(20))) << "run " << run << "\n" << service.Output();

    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << strerror(errno);
    device.ClearReceived();
    const std::string hello = "hello " + std::to_string(run);
    // The bridge forwards only once it has seen the application open the port.
    ASSERT_TRUE(WaitUntil([&] {
      if (write(fd, hello.data(), hello.size()) < 0) return false;
      return device.WaitForReceivedSize(hello.size(), std::chrono::milliseconds(200));
    })) << service.Output();
    close(fd);

    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
    EXPECT_TRUE(device.WaitForNoConnection()) << "the stop closes the bridge's connection";
  }

  auto log = storage::MakeLogDatabase(data);
  const auto stops = log->Query("SELECT count(*) AS n FROM Log WHERE LogContents LIKE ?1",
                                {std::string("%\"Event\":\"DDServiceStop\"%")});
  EXPECT_EQ(stops.front().Integer("n"), 2) << "each stop's last record is stored";
  const std::string text = service.Output();
  EXPECT_NE(text.find("Start, Used: "), std::string::npos) << text;
  EXPECT_NE(text.find("Stop"), std::string::npos);
}

int StopRecords(const std::filesystem::path& data) {
  auto log = storage::MakeLogDatabase(data);
  return static_cast<int>(log->Query("SELECT count(*) AS n FROM Log WHERE LogContents LIKE ?1",
                                     {std::string("%\"Event\":\"DDServiceStop\"%")})
                              .front()
                              .Integer("n"));
}

TEST(PortvaneSmokeTest, StopWhileClientsChangeThePropertiesEndsInOrderEveryTime) {
  TempDir dir;
  const auto data = dir.Path() / "data";
  const int port = FreeTcpPort();
  const std::string properties = Json{{"ServicePort", port}}.dump();
  pv::testing::PortvaneProcess service(PORTVANE_BINARY, data, dir.Path() / "ports");
  storage::WriteConfigs(*storage::MakeConfigDatabase(data), "BridgeService", properties);
  constexpr int kRounds = 20;
  constexpr int kClients = 4;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    service.Start();
    ASSERT_TRUE(service.WaitReady(static_cast<uint16_t>(port))) << service.Output();
    const std::string secret = service.Secret();
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        while (!done) {
          try {
            protocol::RpcClient client;
            client.Open("127.0.0.1", static_cast<uint16_t>(port), secret, Json());
            for (;;) {
              client.CallServerMethod("SetBridgeServiceProperties", properties);
              ++changes;
            }
          } catch (const std::exception&) {
            // Refused while stopping, or the service is gone: connect again
            // until the round ends, so that the stop meets a change at every step.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return changes >= 2 * kClients; })) << service.Output();
    const int status = service.Stop(SIGTERM, std::chrono::seconds(10));
    done = true;
    for (auto& client : clients) client.join();
    ASSERT_EQ(status, 0) << service.Output();
    EXPECT_EQ(StopRecords(data), round) << "the stop record is stored";
  }
  EXPECT_EQ(service.Output().find("Stop Service Error"), std::string::npos) << service.Output();
}

}  // namespace
}  // namespace pv
