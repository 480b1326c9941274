#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Discovery.h"
#include "NetNamespace.h"
#include "pv/MainLoop.h"

namespace pv {
namespace {

DiscoveryResponder::Deps TestDeps(std::atomic<bool>* started) {
  DiscoveryResponder::Deps deps;
  deps.local_ip = [] { return std::string("10.77.0.1"); };
  deps.local_host = [] { return std::string("127.0.0.1"); };
  deps.server_port = [] { return uint16_t{40808}; };
  deps.server_started = [started] { return started->load(); };
  return deps;
}

std::string Request(const std::string& client, const std::string& app = "BridgeClient",
                    const std::string& service = "", const std::string& cmd = "HostBrowser") {
  return R"({"APP":")" + app + R"(","CMDType":")" + cmd + R"(","Client":")" + client + R"(","Host":"","ServiceName":")" +
         service + R"("})";
}

const std::string kReply =
    R"({"APP":"BridgeService","CMDType":"HostBrowser","DataSnap":{"ServiceName":"BridgeService","IP":"10.77.0.1","Port":"40808","Active":"-1"}})";
const std::string kLocalReply =
    R"({"APP":"BridgeService","CMDType":"HostBrowser","DataSnap":{"ServiceName":"BridgeService","IP":"127.0.0.1","Port":"40808","Active":"-1"}})";

TEST(DiscoveryReply, IsByteForByteInItsKeyOrderAndOnlyForHostBrowserRequestsOfThisService) {
  std::atomic<bool> started{true};
  DiscoveryResponder responder(TestDeps(&started));
  EXPECT_EQ(responder.ReplyTo(Request("10.99.99.99")), kReply);
  EXPECT_EQ(responder.ReplyTo(Request("10.77.0.1")), kLocalReply);
  EXPECT_EQ(responder.ReplyTo(Request("")), kReply);
  EXPECT_EQ(responder.ReplyTo(Request("", "bridgeclient", "BRIDGESERVICE", "hostbrowser")), kReply);
  EXPECT_EQ(responder.ReplyTo(R"({"APP":"BridgeClient","CMDType":"HostBrowser"})"), kReply);
  const std::string none[] = {
      Request("", "BridgeService"),
      Request("", "BridgeClient", "OtherService"),
      Request("", "BridgeClient", "", "DeviceSearch"),
      R"({"APP":"BridgeClient"})",
      "not json",
      R"(["BridgeClient"])",
      "",
  };
  for (const auto& request : none) EXPECT_FALSE(responder.ReplyTo(request).has_value()) << request;
  started = false;
  EXPECT_NE(responder.ReplyTo(Request(""))->find(R"("Active":"0")"), std::string::npos);
}

// ---------------------------------------------------------------- on the wire, in a namespace of our own

class UdpSocket {
 public:
  explicit UdpSocket(const char* address, uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = Address(address, port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpSocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  void SetTimeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void SendTo(const char* address, uint16_t port, const std::string& text) {
    sockaddr_in a = Address(address, port);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram and its sender, "" on time-out.
  std::string Receive(std::string* from = nullptr) {
    char buffer[2048];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) return "";
    if (from) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
      *from = std::string(text) + ":" + std::to_string(ntohs(sender.sin_port));
    }
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  static sockaddr_in Address(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
  }
  int fd_;
  bool ok_ = false;
};

std::string Expect(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + ": got '" + got + "', want '" + want + "'\n";
}

std::string ResponderScenario() {
  MainLoop loop;
  std::thread loop_thread([&] { loop.Run(); });
  std::atomic<bool> started{true};
  std::string failures;
  {
    DiscoveryResponder responder(TestDeps(&started));
    if (!responder.Start()) failures += "the responder did not start\n";
    UdpSocket client("10.77.0.2", kDiscoveryReplyPort);
    UdpSocket bystander("10.77.0.3", kDiscoveryReplyPort);  // an address a request may name
    if (!client.ok() || !bystander.ok()) failures += "test sockets cannot bind\n";

    // Unicast: the reply goes to the sender, whatever "Client" names.
    std::string from;
    client.SendTo("10.77.0.1", kDiscoveryRequestPort, Request("10.77.0.3"));
    failures += Expect("unicast reply", client.Receive(&from), kReply);
    // From the responder's own socket.
    failures += Expect("reply source port", from.substr(from.find(':')), ":40806");
    client.SendTo("10.77.0.1", kDiscoveryRequestPort, Request("10.77.0.1"));
    failures += Expect("own address", client.Receive(), kLocalReply);
    client.SendTo("10.77.0.1", kDiscoveryRequestPort, Request(""));
    failures += Expect("no client", client.Receive(), kReply);

    // Requests that get no answer: a marker request follows each, and the first
    // datagram to arrive must be the marker's reply.
    const std::string silent[] = {Request("", "Other"), Request("", "BridgeClient", "Other"),
                                  Request("", "BridgeClient", "", "Other"), "garbage", "[1]"};
    for (const auto& request : silent) {
      client.SendTo("10.77.0.1", kDiscoveryRequestPort, request);
      client.SendTo("10.77.0.1", kDiscoveryRequestPort, Request("10.77.0.1"));
      failures += Expect("no answer to " + request, client.Receive(), kLocalReply);
    }
    // Nothing was ever sent to the address named inside the requests: the
    // bystander's first datagram is the answer to its own request.
    bystander.SendTo("10.77.0.1", kDiscoveryRequestPort, Request("10.77.0.1"));
    failures += Expect("bystander", bystander.Receive(), kLocalReply);

    // A broadcast request is answered too, again to the sender (the kernel may
    // hand the responder more than one copy of it).
    client.SendTo("10.77.0.255", kDiscoveryRequestPort, Request("10.77.0.3"));
    client.SendTo("10.77.0.1", kDiscoveryRequestPort, Request("10.77.0.1"));
    int broadcast_replies = 0;
    for (std::string got = client.Receive(); got != kLocalReply; got = client.Receive()) {
      if (got != kReply) {
        failures += "broadcast request: unexpected '" + got + "'\n";
        break;
      }
      ++broadcast_replies;
    }
    if (broadcast_replies == 0) failures += "broadcast request: no reply\n";

    responder.Stop();
    client.SendTo("10.77.0.1", kDiscoveryRequestPort, Request(""));
    failures += Expect("after stop", client.Receive(), "");
  }
  loop.Stop();
  loop_thread.join();
  return failures;
}

TEST(DiscoveryLimiter, BoundsEachSourceAllSourcesAndItsTable) {
  using Clock = DiscoveryLimiter::Clock;
  DiscoveryLimiter limiter({std::chrono::milliseconds(1000), 3, 5, 4});
  const auto t0 = Clock::now();
  const auto a = asio::ip::make_address("10.0.0.1"), b = asio::ip::make_address("10.0.0.2");
  int admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += limiter.Admit(a, t0);
  EXPECT_EQ(admitted, 3);                // one source: its own budget
  EXPECT_TRUE(limiter.Admit(b, t0));     // another source still gets through
  EXPECT_TRUE(limiter.Admit(b, t0));
  EXPECT_FALSE(limiter.Admit(asio::ip::make_address("10.0.0.3"), t0));  // all sources together: 5
  EXPECT_TRUE(limiter.Admit(a, t0 + std::chrono::milliseconds(1000)));  // a new window
  // Many sources, at once and over time: the table stays bounded, and a source
  // that comes back is served.
  for (uint32_t i = 0; i < 10000; ++i) {
    limiter.Admit(asio::ip::address_v4(0x0B000000u + i), t0 + std::chrono::seconds(2 + i / 100));
    ASSERT_LE(limiter.Sources(), 4u);
  }
  EXPECT_TRUE(limiter.Admit(a, t0 + std::chrono::seconds(20000)));
}

// Loopback only: 127.0.0.1 floods, then 127.0.0.2 asks.
TEST(DiscoveryResponderOnLoopback, AFloodFromOneSourceGetsABoundedNumberOfRepliesAndOthersStillTheirs) {
  UdpSocket flooder("127.0.0.1", 0);
  UdpSocket other("127.0.0.2", flooder.Port());
  UdpSocket marker("127.0.0.3", flooder.Port());
  ASSERT_TRUE(flooder.ok() && other.ok() && marker.ok());
  struct LoopThread {
    MainLoop loop;
    std::thread thread{[this] { loop.Run(); }};
    ~LoopThread() {
      loop.Stop();
      thread.join();
    }
  } main_loop;
  std::atomic<bool> started{true};
  auto deps = TestDeps(&started);
  deps.listen_address = "127.0.0.1";
  deps.request_port = 0;
  deps.reply_port = flooder.Port();
  deps.limits.window = std::chrono::minutes(10);  // one window for the whole test
  deps.limits.per_source = 5;
  DiscoveryResponder responder(std::move(deps));
  ASSERT_TRUE(responder.Start());
  const uint16_t port = responder.Port();

  for (int i = 0; i < 5000; ++i) flooder.SendTo("127.0.0.1", port, Request(""));
  // Asks until answered, as a client does: the kernel drops what does not fit the
  // responder's buffer, but the flood cannot use up another source's budget.
  auto ask = [&](UdpSocket& socket) {
    socket.SetTimeout(100);
    for (int attempt = 0; attempt < 50; ++attempt) {
      socket.SendTo("127.0.0.1", port, Request(""));
      if (socket.Receive() == kReply) return true;
    }
    return false;
  };
  EXPECT_TRUE(ask(other)) << "no reply after another source's flood";
  // Once the marker is answered everything before it has been read.
  EXPECT_TRUE(ask(marker));
  flooder.SetTimeout(300);
  int replies = 0;
  while (flooder.Receive() == kReply) ++replies;
  // At most its budget (a reply may be lost on the way, as any datagram).
  EXPECT_GE(replies, 1);
  EXPECT_LE(replies, 5);
  responder.Stop();
}

TEST(DiscoveryResponderOnTheWire, AnswersTheSenderOnTheReplyPort) {
  testing::NetNamespace::Options options;
  options.hostAddresses = {"10.77.0.1/24", "10.77.0.3/24"};
  options.peerAddresses = {"10.77.0.2/24"};
  const auto result = testing::NetNamespace::Run(options, ResponderScenario);
  if (!result.ran) GTEST_SKIP() << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

}  // namespace
}  // namespace pv
