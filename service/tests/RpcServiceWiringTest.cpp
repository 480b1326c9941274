// The service module with the real management components: the secret made at
// first start, the server on the configured port, methods reaching the stores,
// and the service's own records pushed to a registered client.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RpcTestSupport.h"

namespace pv::rpctest {
namespace {

// The bind leaves the port number at 0, so the kernel picks a free one and getsockname reads it
// back. Closing the socket releases the number again, so it is only known to have been free a
// moment ago.
uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(RpcServiceWiring, TheServiceServesAuthenticatedClientsAndPushesItsRecords) {
  testsupport::ServiceFixture fx;
  fx.machine_ports = {"ttyS0"};
  const uint16_t port = FreeLoopbackPort();
  {
    // The port has to be stored before the service starts, and the scope lets go of the test's own
    // database handle first.
    auto db = storage::MakeConfigDatabase(fx.dir.Path());
    storage::WriteConfigs(*db, "BridgeService", Json{{"ServicePort", port}}.dump());
  }
  ServiceHost host = fx.Host();
  host.components = MakeManagementComponents();
  TBridgeService service(std::move(host));
  service.Start();
  ASSERT_TRUE(service.Protocol()->ServerStarted());
  EXPECT_EQ(service.Protocol()->ServerPort(), port);

  const auto secret_file = fx.dir.Path() / std::string(protocol::kSecretFileName);
  struct stat st {};
  ASSERT_EQ(::stat(secret_file.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries; what remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto secret = protocol::ReadSecret(secret_file);
  ASSERT_TRUE(secret.has_value());
  for (const auto& line : fx.EventTexts()) EXPECT_EQ(line.find(*secret), std::string::npos) << line;

  RpcClient wrong;
  wrong.Connect("127.0.0.1", port);
  EXPECT_THROW(wrong.Authenticate("guess"), RpcFailure);

  RpcClient main;
  main.Open("127.0.0.1", port, *secret, Json{{"AppName", "BridgeManager"}});
  // The result is a JSON string that itself holds JSON text, so it is taken out as a string and
  // parsed again.
  const Json ports = Json::parse(main.CallServerMethod("GetAllPortList", "").get<std::string>());
  EXPECT_EQ(ports["AllPortList"][0]["PortName"], "ttyS0");
  const Json device{{"DeviceName", "A"},        {"IP", "10.0.0.21"},     {"SubnetMask", "255.255.255.0"},
                    {"Gateway", "10.0.0.1"},    {"PhysicalAddress", "00-90-E8-00-00-01"},
                    {"DeviceSerialNumber", "1"}, {"Tag01", ""}};
  EXPECT_EQ(main.CallServerMethod("CreateDevice", device.dump()), true);
  EXPECT_EQ(Json::parse(main.CallServerMethod("GetDeviceList", "{}").get<std::string>())["DeviceList"].size(), 1u);
  EXPECT_TRUE(main.CallServerMethod("GetLogs", R"({"SQLConditions":["DataType = 'Error'"]})").is_string());

  RpcClient channel;
  channel.Open("127.0.0.1", port, *secret, nullptr);
  // The name registered here, "Trap", comes back as the CallbackId of the pushed record below.
  ASSERT_TRUE(channel.Register("CallBackBase", "Trap", "m"));
  std::vector<protocol::Push> pushes;
  channel.SetPushHandler([&](const protocol::Push& p) { pushes.push_back(p); });
  // Two are main and channel; the client with the wrong secret is still in scope but must not
  // count.
  EXPECT_TRUE(WaitUntil([&] { return service.Protocol()->ConnectionCount() == 2; }));
  service.Records().BridgeOnTrap(Json{{"DataClass", "Socket"}, {"Event", "OnConnected"}, {"Data", {{"Type", "Trap"}}}});
  EXPECT_TRUE(WaitUntil([&] {
    channel.ReadPushes(20);
    return !pushes.empty();
  }));
  ASSERT_FALSE(pushes.empty());
  // Compared as text, so the key order counts too: the record's own keys as given, then CallbackId
  // at the end.
  EXPECT_EQ(pushes[0].record, R"({"DataClass":"Socket","Event":"OnConnected","Data":{"Type":"Trap"},"CallbackId":"Trap"})");

  service.Stop();
  EXPECT_FALSE(channel.ReadPushes(5000));  // the server closed the session
}

}  // namespace
}  // namespace pv::rpctest
