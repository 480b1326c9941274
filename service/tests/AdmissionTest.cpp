// Admission to the management server under floods of connections that never
// prove the secret: from many IPv4 addresses and from many addresses of one
// IPv6 /64, inside a network namespace of the test's own with those addresses on
// loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AdmissionSupport.h"
#include "NetNamespace.h"
#include "Sanitizers.h"
#include "ServiceTestSupport.h"
#include "rpc/DescriptorRoom.h"
#include "rpc/RpcServer.h"

namespace pv::rpc {
namespace {

using namespace std::chrono_literals;
using admission::Addresses;
using admission::Clock;
using admission::ConnectFrom;
using admission::Login;
using admission::WithPrefix;
using testsupport::WaitUntil;

constexpr const char* kSecret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";

constexpr auto kFloodTime = pv::testing::kSanitized ? 3s : 5s;

// A client with the secret whose proof takes `round_trip` to arrive. A client
// shut out waits for ever: its patience only has to stay clear of a sanitized
// server on a loaded machine, which accepts the flood's connections, queued
// ahead of the client's, more slowly.
admission::Login LogIn(const std::string& source, const std::string& server, uint16_t port,
                       std::chrono::milliseconds round_trip) {
  return admission::LogIn(kSecret, source, server, port, round_trip, std::chrono::seconds(3 * pv::testing::kSlowdown));
}

class AcceptingHandler final : public IRpcHandler {
 public:
  void OnAuthenticated(const std::shared_ptr<RpcSession>&) override {}
  void OnClosed(RpcSession&) override {}
  bool OnSetProperties(RpcSession&, const Json&) override { return true; }
  protocol::MethodAnswer OnServerMethod(RpcSession&, const protocol::ServerMethodInfo&, const Json&) override {
    return Json(true);
  }
};

RpcServerOptions Options() {
  RpcServerOptions options;
  options.secret = kSecret;
  return options;
}

struct FloodPlan {
  std::string server;                  // the address the server is reached at
  std::vector<std::string> flooders;   // sources of the flood, in turn
  std::vector<std::string> clients;    // sources of clients with the secret, one thread each
  int per_second = 1000;
};

// Floods the server with connections that stay silent, at most a flood time's
// worth held at once (the oldest let go for each new one), while each client
// logs in again and again with a 200 ms round trip. The flood lasts its time and
// then until every client has had its logins, however slowly a loaded machine
// lets them come.
std::string RunFlood(const FloodPlan& plan) {
  AcceptingHandler handler;
  RpcServer server(Options(), handler);
  server.Start(0);
  const uint16_t port = server.Port();
  const auto start = Clock::now();
  const auto end = start + kFloodTime;
  const auto give_up = end + 60s;
  const size_t logins_wanted = plan.clients.size() * 4;
  const size_t flood_wanted = static_cast<size_t>(plan.per_second) * 3 / 2;
  const auto most_held = static_cast<size_t>(plan.per_second * std::chrono::duration<double>(kFloodTime).count());

  std::deque<int> held;
  size_t made = 0;
  int refused = 0;
  std::atomic<bool> flooding{true};
  std::atomic<size_t> login_count{0};
  std::thread flood([&] {
    auto next = start;
    for (size_t i = 0;; ++i) {
      const auto now = Clock::now();
      if (now >= give_up || (now >= end && login_count >= logins_wanted && made >= flood_wanted)) break;
      if (held.size() == most_held) {
        ::close(held.front());
        held.pop_front();
      }
      const int fd = ConnectFrom(plan.flooders[i % plan.flooders.size()], plan.server, port, false);
      if (fd >= 0) {
        held.push_back(fd);
        ++made;
      } else {
        ++refused;
      }
      next += std::chrono::microseconds(1000000 / plan.per_second);
      std::this_thread::sleep_until(next);
    }
    flooding = false;
  });
  std::mutex mutex;
  std::vector<Login> logins;
  std::vector<std::thread> clients;
  for (const std::string& source : plan.clients) {
    clients.emplace_back([&, source] {
      std::this_thread::sleep_until(start + 500ms);  // the flood is under way
      while (flooding) {
        Login login = LogIn(source, plan.server, port, 200ms);
        std::lock_guard lock(mutex);
        logins.push_back(std::move(login));
        ++login_count;
      }
    });
  }
  flood.join();
  for (auto& client : clients) client.join();
  const size_t pending_at_end = server.SessionCount();
  const uint64_t evicted = server.EvictedHandshakes();
  for (int fd : held) ::close(fd);
  server.Stop();

  std::string failures;
  double worst = 0, sum = 0;
  int in = 0;
  for (const auto& login : logins) {
    worst = std::max(worst, login.greeted_ms);
    sum += login.greeted_ms;
    in += login.in;
    if (!login.in) failures += "a client was shut out: " + login.why + "\n";
  }
  std::printf("flood: %zu connections in %.1f s (%zu refused), %zu pending at the end, %llu evicted; "
              "clients: %d of %zu logged in, greeted within %.1f ms (mean %.1f ms)\n",
              made, std::chrono::duration<double>(Clock::now() - start).count(), static_cast<size_t>(refused),
              pending_at_end, static_cast<unsigned long long>(evicted), in, logins.size(), worst,
              logins.empty() ? 0.0 : sum / static_cast<double>(logins.size()));
  std::fflush(stdout);  // the namespace's process ends without flushing
  if (logins.size() < logins_wanted) failures += "too few logins to judge: " + std::to_string(logins.size()) + "\n";
  if (made < flood_wanted) failures += "the flood did not take place\n";
  if (evicted != 0) failures += "the budget did not hold the flood: " + std::to_string(evicted) + " evicted\n";
  // A client shut out waits forever; this bound only has to stay clear of a
  // loaded machine (the measured figure is printed above).
  if (worst > 5000.0 * pv::testing::kSlowdown) failures += "a greeting took " + std::to_string(worst) + " ms\n";
  return failures;
}

void ExpectInNamespace(testing::NetNamespace::Options options, const std::function<std::string()>& body) {
  // Room for a flood that goes on until its logins and for the last login's patience.
  options.timeout = std::chrono::seconds(90 + 3 * pv::testing::kSlowdown);
  auto result = testing::NetNamespace::Run(options, body);
  if (!result.ran) GTEST_SKIP() << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

// Both ends of every held connection live in the test's process, and the
// server keeps up to 1024 descriptors free beyond those open for the rest.
bool EnoughDescriptorsFor(const FloodPlan& plan) {
  rlimit limit{};
  const auto held = static_cast<rlim_t>(plan.per_second * std::chrono::duration<double>(kFloodTime).count());
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > held * 2 + 2048);
}

TEST(AdmissionUnderFlood, ClientsFromOtherAndFromFloodingIPv4AddressesLogInEveryTime) {
  FloodPlan plan;
  plan.server = "127.0.0.1";
  plan.flooders = Addresses("127.0.1.", 1, 8);
  plan.clients = {"127.0.2.1", "127.0.1.1"};  // an address of its own, and one the flood uses too
  if (!EnoughDescriptorsFor(plan)) GTEST_SKIP() << "the process may not open enough descriptors";
  ExpectInNamespace({}, [&] { return RunFlood(plan); });
}

TEST(AdmissionUnderFlood, ClientsLogInEveryTimeWhileEightAddressesOfOneIPv6PrefixFlood) {
  FloodPlan plan;
  plan.server = "fd00:77::1";
  plan.flooders = Addresses("fd00:77::1", 0, 8);  // fd00:77::10 ... fd00:77::17
  plan.clients = {"fd00:78::1", "fd00:77::99"};
  if (!EnoughDescriptorsFor(plan)) GTEST_SKIP() << "the process may not open enough descriptors";
  testing::NetNamespace::Options options;
  options.loopbackAddresses = WithPrefix(plan.flooders, "/64");
  options.loopbackAddresses.push_back("fd00:77::1/64");
  options.loopbackAddresses.push_back("fd00:77::99/64");
  options.loopbackAddresses.push_back("fd00:78::1/64");
  ExpectInNamespace(options, [&] { return RunFlood(plan); });
}

// With a small budget, addresses of one /64 count as one source: however many
// of them flood, they only evict their own handshakes.
TEST(AdmissionUnderFlood, ManyAddressesOfOneIPv6PrefixEvictOnlyEachOther) {
  const auto flooders = Addresses("fd00:77::2", 0, 10);  // fd00:77::20 ... fd00:77::29
  testing::NetNamespace::Options options;
  options.loopbackAddresses = WithPrefix(flooders, "/64");
  options.loopbackAddresses.push_back("fd00:77::1/64");
  options.loopbackAddresses.push_back("fd00:78::1/64");
  ExpectInNamespace(options, [&]() -> std::string {
    AcceptingHandler handler;
    auto options = Options();
    options.max_handshakes = 4;
    RpcServer server(options, handler);
    server.Start(0);
    std::string failures;
    std::thread client([&] {
      const Login login = LogIn("fd00:78::1", "fd00:77::1", server.Port(), 1000ms);
      if (!login.in) failures += "the client was shut out: " + login.why + "\n";
    });
    if (!WaitUntil([&] { return server.SessionCount() == 1; })) failures += "the client's handshake did not start\n";
    std::vector<int> held;
    for (const auto& source : flooders) held.push_back(ConnectFrom(source, "fd00:77::1", server.Port(), true));
    if (!WaitUntil([&] { return server.EvictedHandshakes() == flooders.size() - 3; }))
      failures += "evicted " + std::to_string(server.EvictedHandshakes()) + "\n";
    client.join();
    for (int fd : held) ::close(fd);
    return failures;
  });
}

// ---------------------------------------------------------------- without a namespace

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(Admission, PendingHandshakesCostNoThreadEach) {
  AcceptingHandler handler;
  RpcServer server(Options(), handler);
  server.Start(0);
  const int before = ThreadCount();
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) held.push_back(ConnectFrom("127.0.0.1", "127.0.0.1", server.Port(), true));
  EXPECT_TRUE(WaitUntil([&] { return server.SessionCount() == 200; }));
  EXPECT_LE(ThreadCount(), before + 2);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return server.SessionCount() == 0; }));
}

// Inside a process of its own with 200 descriptors at most: the process runs
// out of descriptors while twenty silent handshakes are pending (as when
// bridges or databases took the rest), and a client connects. The gate closes
// a handshake of the flood and greets the client.
TEST(Admission, AProcessOutOfDescriptorsClosesAHandshakeOfTheFloodToGreetANewcomer) {
  ExpectInNamespace({}, []() -> std::string {
    const rlimit low{200, 200};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "cannot lower the descriptor limit\n";
    AcceptingHandler handler;
    auto options = Options();
    options.auth_timeout = 60s;  // no handshake ends by itself meanwhile
    RpcServer server(options, handler);
    server.Start(0);
    std::vector<int> held;
    for (int i = 0; i < 20; ++i) held.push_back(ConnectFrom("127.0.1.1", "127.0.0.1", server.Port(), true));
    if (!WaitUntil([&] { return server.SessionCount() == 20; })) return "the flood's handshakes did not start\n";
    std::vector<int> taken;  // every descriptor that is left
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    ::close(taken.back());  // the client's own
    taken.pop_back();
    const auto start = Clock::now();
    const int client = ConnectFrom("127.0.2.1", "127.0.0.1", server.Port(), true);
    std::string failures;
    if (client < 0) {
      failures += "the client cannot connect\n";
    } else {
      timeval tv{10, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const std::string hello = testsupport::ReadLine(client);
      if (hello.find("Session.Hello") == std::string::npos)
        failures += "no greeting within " + std::to_string(admission::MsSince(start)) + " ms\n";
      ::close(client);
    }
    if (server.EvictedHandshakes() == 0) failures += "no handshake of the flood was closed\n";
    for (int fd : taken) ::close(fd);
    for (int fd : held) ::close(fd);
    server.Stop();
    return failures;
  });
}

// The handshakes' share of the descriptors, as (cap, descriptor limit, open
// for everything else) → room.
TEST(HandshakeRoom, IsWhatTheDescriptorsLeaveAfterAReserveForBridgesDatabasesAndSessions) {
  struct Case {
    const char* what;
    size_t cap, limit, open_elsewhere, room;
  };
  const Case cases[] = {
      {"a low limit: a reserve of 32 stays free", 8192, 128, 70, 26},
      {"a quarter of the limit stays free", 8192, 512, 260, 124},
      {"a large limit: the cap", 8192, 1048576, 5000, 8192},
      {"a reserve of at most 1024", 8192, 10000, 1000, 7976},
      {"nothing left: still a few, so that clients get through", 8192, 128, 120, 16},
      {"a cap below that few", 4, 128, 120, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(HandshakeRoom(c.cap, c.limit, c.open_elsewhere), c.room) << c.what;
}

// Which handshake gives way to a newcomer, as (source of each pending handshake
// in the order they came, newcomer's source) → the position of the victim.
TEST(HandshakeTable, TheOldestOfTheSourceHoldingTheMostGivesWay) {
  struct Case {
    const char* what;
    size_t budget;
    std::vector<std::string> pending;
    std::string newcomer;
    int victim;  // -1: none
  };
  const Case cases[] = {
      {"room left", 4, {"a", "b", "b"}, "c", -1},
      {"a newcomer takes from the biggest", 4, {"a", "b", "b", "b"}, "c", 1},
      {"the flood gives way itself", 4, {"a", "b", "b", "b"}, "b", 1},
      {"a tie with the newcomer's source: its own goes", 4, {"a", "a", "b", "b"}, "b", 2},
      {"a lone handshake stays while others hold several", 5, {"a", "b", "c", "c", "b"}, "a", 1},
      {"of two holding the most, the one with the older handshake", 5, {"a", "c", "b", "c", "b"}, "d", 1},
      {"one each: the oldest of all goes", 3, {"a", "b", "c"}, "d", 0},
      {"one each, a newcomer from a held source: its own goes", 3, {"a", "b", "c"}, "c", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakeTable table(c.budget);
    for (size_t i = 0; i < c.pending.size(); ++i) table.Add(i + 1, c.pending[i]);
    EXPECT_EQ(table.VictimFor(c.newcomer), c.victim < 0 ? 0u : static_cast<uint64_t>(c.victim + 1));
  }
  // Counts follow removals: once the flood's handshakes are gone, the lone one
  // of another source is the oldest and goes.
  HandshakeTable table(2);
  table.Add(1, "a");
  table.Add(2, "b");
  table.Add(3, "b");
  table.Remove(3);
  EXPECT_EQ(table.HeldBy("b"), 1u);
  EXPECT_EQ(table.VictimFor("c"), 1u);
  table.Remove(1);
  table.Remove(2);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.HeldBy("b"), 0u);
  EXPECT_EQ(table.Largest(), 0u);
  // A budget that shrinks below what is pending: the oldest of the source
  // holding the most goes first, one by one.
  HandshakeTable shrinking(5);
  for (uint64_t id = 1; const char* source : {"a", "b", "b", "c", "b"}) shrinking.Add(id++, source);
  shrinking.SetBudget(2);
  std::vector<uint64_t> gone;
  while (shrinking.Size() > shrinking.Budget()) {
    gone.push_back(shrinking.Largest());
    shrinking.Remove(gone.back());
  }
  EXPECT_EQ(gone, (std::vector<uint64_t>{2, 3, 1}));
}

TEST(HandshakeTable, CountsAnIPv6HostByItsPrefixAndAMappedIPv4PeerByItsAddress) {
  auto source = [](const char* text) {
    sockaddr_storage peer{};
    if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr) == 1)
      peer.ss_family = AF_INET6;
    else if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr) == 1)
      peer.ss_family = AF_INET;
    return AdmissionSource(peer);
  };
  EXPECT_EQ(source("2001:db8:1:2:aaaa::1"), source("2001:db8:1:2:ffff:1:2:3"));
  EXPECT_NE(source("2001:db8:1:2::1"), source("2001:db8:1:3::1"));
  EXPECT_EQ(source("::ffff:10.1.2.3"), source("10.1.2.3"));
  EXPECT_NE(source("10.1.2.3"), source("10.1.2.4"));
}

}  // namespace
}  // namespace pv::rpc
