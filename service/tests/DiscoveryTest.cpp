#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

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

// A responder on loopback at a port of the kernel's choosing, answering to reply_port.
DiscoveryResponder::Deps LoopbackDeps(std::atomic<bool>* started, uint16_t reply_port) {
  auto deps = TestDeps(started);
  deps.listen_address = "127.0.0.1";
  deps.request_port = 0;
  deps.reply_port = reply_port;
  return deps;
}

// The main loop that runs the responder's timers, on a thread of its own.
struct LoopThread {
  MainLoop loop;
  std::thread thread{[this] { loop.Run(); }};
  ~LoopThread() {
    loop.Stop();
    thread.join();
  }
};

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
  LoopThread main_loop;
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
  return failures;
}

TEST(DiscoveryLimiter, BoundsEachSourceAllSourcesAndItsTable) {
  using Clock = DiscoveryLimiter::Clock;
  DiscoveryLimiter limiter({std::chrono::milliseconds(1000), 3, 6, 4});
  const auto t0 = Clock::now();
  const auto a = asio::ip::make_address("10.0.0.1"), b = asio::ip::make_address("10.0.0.2");
  auto admitted = [&](const asio::ip::address& source, Clock::time_point now) {
    int n = 0;
    for (int i = 0; i < 100; ++i) n += limiter.Admit(source, now);
    return n;
  };
  EXPECT_EQ(admitted(a, t0), 3);  // alone: its own bound
  EXPECT_EQ(admitted(b, t0), 2);  // two: a third of the total each, a third kept free
  EXPECT_EQ(admitted(asio::ip::make_address("10.0.0.3"), t0), 1);
  // The total (6) is spent: one answer a window all the same.
  EXPECT_EQ(admitted(asio::ip::make_address("10.0.0.4"), t0), 1);
  // The table is full of sources that asked: the next ones share one entry.
  EXPECT_EQ(admitted(asio::ip::make_address("10.0.0.5"), t0), 1);
  EXPECT_EQ(admitted(asio::ip::make_address("10.0.0.6"), t0), 0);
  EXPECT_EQ(limiter.Sources(), 4u);
  EXPECT_EQ(limiter.Dropped(), 600u - 8u);
  // Whatever a source with no answer left sends is dropped unread; a source
  // without an entry is always read.
  EXPECT_TRUE(limiter.Spent(a, t0));
  EXPECT_FALSE(limiter.Spent(asio::ip::make_address("10.0.0.9"), t0));
  EXPECT_EQ(limiter.Dropped(), 600u - 8u + 1u);
  EXPECT_FALSE(limiter.Spent(a, t0 + std::chrono::milliseconds(1000)));
  EXPECT_TRUE(limiter.Admit(a, t0 + std::chrono::milliseconds(1000)));  // a new window
  // Many sources, at once and over time: the table stays bounded, and a source
  // that comes back is served.
  for (uint32_t i = 0; i < 10000; ++i) {
    limiter.Admit(asio::ip::address_v4(0x0B000000u + i), t0 + std::chrono::seconds(2 + i / 100));
    ASSERT_LE(limiter.Sources(), 4u);
  }
  EXPECT_TRUE(limiter.Admit(a, t0 + std::chrono::seconds(20000)));
}

// However many sources flood with requests, in simulated time: a client that
// asks once every two windows is answered every time, one that asks ten times
// a window at least once in every window, and the answers stay bounded: the
// total, exceeded only by one answer a window for each source that asks, and
// sources beyond the table share one.
TEST(DiscoveryLimiter, EverySourceThatAsksIsAnsweredAtLeastOnceAWindowHoweverManyFlood) {
  using Clock = DiscoveryLimiter::Clock;
  using std::chrono::milliseconds;
  struct Case {
    uint32_t flooders;
    size_t table;
  };
  for (const Case c : {Case{200, 4096}, Case{255, 4096}, Case{256, 4096}, Case{400, 4096}, Case{3000, 4096},
                       Case{400, 100}}) {
    SCOPED_TRACE("flooders " + std::to_string(c.flooders) + ", table " + std::to_string(c.table));
    DiscoveryLimiter limiter({milliseconds(1000), 32, 256, c.table});
    const auto t0 = Clock::now();
    const auto searching = asio::ip::make_address("10.1.0.1"), polite = asio::ip::make_address("10.1.0.2");
    constexpr int kWindows = 8;
    std::vector<int> answered(kWindows, 0), searching_answered(kWindows, 0);
    int polite_asked = 0, polite_answered = 0;
    for (int ms = 0; ms < kWindows * 1000; ms += 10) {
      const auto now = t0 + milliseconds(ms);
      const int window = ms / 1000;
      // Each flooder asks twice a window, spread over it.
      for (uint32_t f = 0; f < c.flooders; ++f)
        if ((static_cast<int>(f) * 7 + ms / 10) % 50 == 0)
          answered[window] += limiter.Admit(asio::ip::address_v4(0x0B000000u + f), now);
      if (ms % 100 == 50) {
        const bool yes = limiter.Admit(searching, now);
        answered[window] += yes;
        searching_answered[window] += yes;
      }
      if (ms % 2000 == 30) {
        ++polite_asked;
        const bool yes = limiter.Admit(polite, now);
        answered[window] += yes;
        polite_answered += yes;
      }
    }
    if (c.flooders + 2 < c.table) {
      EXPECT_EQ(polite_answered, polite_asked);
      for (int w = 0; w < kWindows; ++w) EXPECT_GE(searching_answered[w], 1) << "window " << w;
    }
    const size_t askers = std::min<size_t>(c.flooders + 2, c.table + 1);
    for (int w = 0; w < kWindows; ++w) EXPECT_LE(answered[w], 256 + static_cast<int>(askers)) << "window " << w;
    EXPECT_LE(limiter.Sources(), c.table);
  }
}

// Sixteen sources asking far above their share and one asking ten times a
// window, in simulated time: from the flood's second window on the light one
// is answered every time, the flood shares the rest, and whatever is not
// answered is counted as dropped.
TEST(DiscoveryLimiter, TheTotalGoesFirstToTheSourcesThatAskLeast) {
  using Clock = DiscoveryLimiter::Clock;
  DiscoveryLimiter limiter({std::chrono::milliseconds(1000), 32, 256, 256});
  const auto t0 = Clock::now();
  const auto light = asio::ip::make_address("10.0.1.1");
  constexpr int kWindows = 5, kSteps = 1000;  // a step is a millisecond
  uint64_t asked = 0, answered = 0;
  int light_answered = 0;
  std::vector<int> per_window(kWindows, 0);
  for (int step = 0; step < kWindows * kSteps; ++step) {
    const auto now = t0 + std::chrono::milliseconds(step);
    for (uint32_t f = 0; f < 16; ++f) {
      ++asked;
      const bool yes = limiter.Admit(asio::ip::address_v4(0x0A000001u + f), now);
      answered += yes;
      per_window[step / kSteps] += yes;
    }
    if (step % 100 == 50) {
      ++asked;
      const bool yes = limiter.Admit(light, now);
      light_answered += yes && step >= kSteps;
      answered += yes;
      per_window[step / kSteps] += yes;
    }
  }
  EXPECT_EQ(light_answered, (kWindows - 1) * 10);
  for (int w = 0; w < kWindows; ++w) EXPECT_LE(per_window[w], 256) << "window " << w;
  EXPECT_GE(per_window[kWindows - 1], 200) << "the flood still gets what is left";
  EXPECT_EQ(limiter.Dropped(), asked - answered);
}

// Loopback only: 127.0.0.1 floods, then 127.0.0.2 asks.
TEST(DiscoveryResponderOnLoopback, AFloodFromOneSourceGetsABoundedNumberOfRepliesAndOthersStillTheirs) {
  UdpSocket flooder("127.0.0.1", 0);
  UdpSocket other("127.0.0.2", flooder.Port());
  UdpSocket marker("127.0.0.3", flooder.Port());
  ASSERT_TRUE(flooder.ok() && other.ok() && marker.ok());
  LoopThread main_loop;
  std::atomic<bool> started{true};
  auto deps = LoopbackDeps(&started, flooder.Port());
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

// Three hundred addresses on loopback each send a datagram every half second
// (garbage, or well-formed requests), while a client searches as the
// management client does (ten requests a second) and another asks once every
// two seconds, each from an address of its own.
struct ManySourcesCase {
  const char* what;
  bool garbage;
  int searching_at_least;  // answers of 40 requests over four seconds
  int polite_at_least;     // of 2
};

std::string ManySourcesScenario(const ManySourcesCase& c) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  UdpSocket searching("127.0.5.1", 0);
  UdpSocket polite("127.0.5.2", searching.Port());
  std::vector<std::unique_ptr<UdpSocket>> flooders;
  for (int i = 0; i < 300; ++i)
    flooders.push_back(std::make_unique<UdpSocket>(
        ("127.0." + std::to_string(6 + i / 200) + "." + std::to_string(1 + i % 200)).c_str(), searching.Port()));
  for (const auto& socket : flooders)
    if (!socket->ok()) return "cannot bind a flooding source\n";
  if (!searching.ok() || !polite.ok()) return "cannot bind the clients\n";
  LoopThread main_loop;
  std::atomic<bool> started{true};
  auto deps = LoopbackDeps(&started, searching.Port());
  DiscoveryResponder responder(std::move(deps));
  if (!responder.Start()) return "the responder did not start\n";
  const uint16_t port = responder.Port();

  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const std::string datagram = c.garbage ? "x" : Request("");
    size_t next_source = 0;
    for (auto next = Clock::now(); flooding; next += 5ms) {
      for (int i = 0; i < 3; ++i) flooders[next_source++ % flooders.size()]->SendTo("127.0.0.1", port, datagram);
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(1200ms);  // the flood has gone on for more than a window
  searching.SetTimeout(5);
  polite.SetTimeout(5);
  int searching_answers = 0, polite_answers = 0;
  const auto begin = Clock::now();
  for (int tick = 0; tick < 40; ++tick) {
    if (tick % 20 == 0) polite.SendTo("127.0.0.1", port, Request(""));
    searching.SendTo("127.0.0.1", port, Request(""));
    while (Clock::now() < begin + (tick + 1) * 100ms) {
      searching_answers += searching.Receive() == kReply;
      polite_answers += polite.Receive() == kReply;
    }
  }
  // Late answers count, as they do for a client's search; a loaded machine may
  // bring them seconds late.
  const auto answered = [&] { return searching_answers >= c.searching_at_least && polite_answers >= c.polite_at_least; };
  for (const auto until = Clock::now() + 10s; !answered() && Clock::now() < until;) {
    searching_answers += searching.Receive() == kReply;
    polite_answers += polite.Receive() == kReply;
  }
  flooding = false;
  flood.join();
  std::printf("%s: the searching client got %d of 40 answers, the polite one %d of 2; %llu answered, %llu dropped\n",
              c.what, searching_answers, polite_answers, static_cast<unsigned long long>(responder.Answered()),
              static_cast<unsigned long long>(responder.Dropped()));
  std::fflush(stdout);
  std::string failures;
  if (searching_answers < c.searching_at_least)
    failures += std::string(c.what) + ": the searching client got " + std::to_string(searching_answers) + " of 40\n";
  if (polite_answers < c.polite_at_least)
    failures += std::string(c.what) + ": the polite client got " + std::to_string(polite_answers) + " of 2\n";
  return failures;
}

TEST(DiscoveryResponderOnLoopback, ClientsAreAnsweredWhileThreeHundredAddressesFlood) {
  const ManySourcesCase cases[] = {
      // Garbage spends no answers: the clients are alone.
      {"garbage", true, 40, 2},
      // Each address is answered at least once a second: the searching client
      // in each of the four seconds, the polite one every time.
      {"requests", false, 3, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ManySourcesScenario(c), "");
}

// CPU time of a thread so far.
std::chrono::nanoseconds CpuTimeOf(pthread_t thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Sixteen sources flood the responder while a client searches as the management
// client does: a request every 100 ms, for a second and a half.
std::string FloodScenario() {
  using namespace std::chrono_literals;
  LoopThread main_loop;
  std::string failures;
  {
    UdpSocket client("127.0.2.1", 0);
    std::vector<std::unique_ptr<UdpSocket>> flooders;
    for (int i = 1; i <= 16; ++i)
      flooders.push_back(std::make_unique<UdpSocket>(("127.0.1." + std::to_string(i)).c_str(), client.Port()));
    std::atomic<bool> started{true};
    auto deps = LoopbackDeps(&started, client.Port());
    DiscoveryResponder responder(std::move(deps));
    if (!responder.Start()) return "the responder did not start\n";
    const uint16_t port = responder.Port();

    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> sent{0};
    // 20,000 datagrams a second in all, each source far above its share.
    std::thread flood([&] {
      const std::string request = Request("");
      for (auto next = std::chrono::steady_clock::now(); flooding; next += 1ms) {
        for (int i = 0; i < 20; ++i) flooders[(sent++) % flooders.size()]->SendTo("127.0.0.1", port, request);
        std::this_thread::sleep_until(next);
      }
    });
    const auto loop_cpu_before = CpuTimeOf(main_loop.thread.native_handle());
    const auto flood_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);  // the flood is under way
    // Replies are counted as they come, also late ones, as a client's search does.
    client.SetTimeout(20);
    int answers = 0;
    constexpr int kAnswersWanted = 8;  // a flood that hides the client gives it none
    auto collect_until = [&](std::chrono::steady_clock::time_point until) {
      while (std::chrono::steady_clock::now() < until)
        if (client.Receive() == kReply) ++answers;
    };
    for (int i = 0; i < 15; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      client.SendTo("127.0.0.1", port, Request("10.77.0.9"));
      collect_until(asked + 100ms);
    }
    // Late answers count too, seconds late on a loaded machine.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         answers < kAnswersWanted && std::chrono::steady_clock::now() < until;)
      if (client.Receive() == kReply) ++answers;
    flooding = false;
    flood.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    const double loop_share =
        std::chrono::duration<double>(CpuTimeOf(main_loop.thread.native_handle()) - loop_cpu_before).count() / seconds;
    std::printf("discovery flood: %.0f datagrams/s from 16 sources; the client got %d of 15 answers; "
                "%llu answered, %llu dropped; main loop busy %.1f%%\n",
                static_cast<double>(sent.load()) / seconds, answers,
                static_cast<unsigned long long>(responder.Answered()),
                static_cast<unsigned long long>(responder.Dropped()), loop_share * 100);
    std::fflush(stdout);  // the namespace's process ends without flushing
    if (answers < kAnswersWanted) failures += "the searching client got " + std::to_string(answers) + " of 15 answers\n";
    if (responder.Dropped() == 0) failures += "nothing of the flood was counted as dropped\n";
    if (loop_share > 0.05) failures += "the main loop was busy " + std::to_string(loop_share * 100) + "% of the flood\n";
    responder.Stop();
  }
  return failures;
}

TEST(DiscoveryResponderOnTheWire, ASearchingClientIsAnsweredWhileSixteenSourcesFlood) {
  const auto result = testing::NetNamespace::Run({}, FloodScenario);
  if (!result.ran) GTEST_SKIP() << result.message;
  EXPECT_TRUE(result.passed) << result.message;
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
