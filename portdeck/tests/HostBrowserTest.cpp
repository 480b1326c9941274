// The host search's listener and filters with short timings, inside a network
// namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "HostBrowser.h"
#include "NetNamespace.h"
#include "TestSupport.h"
#include "pv/Base.h"
#include "pv/JSONFunc.h"

namespace pv::portdeck::testing {
namespace {

using namespace std::chrono_literals;

// Returns the text from the enclosing function, so it can be used only where a std::string is the
// return type. The bodies below end by returning an empty string, which stands for "every check
// held".
#define REQUIRE(condition, text)                                                                             \
  do {                                                                                                       \
    if (!(condition)) return std::string(text) + " (" #condition ", line " + std::to_string(__LINE__) + ")"; \
  } while (0)

int UdpSocket(const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// The receiver sees the address that fd was bound to as the sender, and this is what the tests use
// to tell one host from another.
void SendTo(int fd, const std::string& text, const std::string& address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// N numbers the replies so that a test can recognise them later: genuine ones count up from 0, and
// the impostor's carry -1.
std::string Reply(const std::string& ip, int n) {
  return Json{{"APP", "BridgeService"},
              {"CMDType", "HostBrowser"},
              {"DataSnap", {{"ServiceName", "BridgeService"}, {"IP", ip}, {"Port", "40808"}, {"Active", "-1"}}},
              {"N", n}}
      .dump();
}

// Ten rounds with pauses of 20 ms come to about 200 ms, inside the 400 ms search time. The limit
// of 50 is the count that the test of kept replies expects.
HostBrowserSettings Short() {
  HostBrowserSettings settings;
  settings.round_pause = 20ms;
  settings.search_rounds = 10;
  settings.search_time = 400ms;
  settings.max_queued_replies = 50;
  return settings;
}

// Failures travel out of the body as text and become a gtest result only here, after the namespace
// run has ended.
void RunInNamespace(const std::function<std::string()>& body) {
  const auto result = pv::testing::NetNamespace::Run({}, [&]() -> std::string {
    // The broadcast search needs a route for the limited broadcast address.
    if (std::system("ip route add default dev pv0 >/dev/null 2>&1") != 0) return "cannot add the default route";
    return body();
  });
  // GTEST_SKIP returns from this function, so a namespace that could not be set up never reaches
  // the expectation below.
  if (!result.ran) GTEST_SKIP() << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

TEST(HostBrowser, ASearchWithCallbackForOneHostHandsOnOnlyThatHostsReplies) {
  RunInNamespace([]() -> std::string {
    HostBrowser browser(Short());
    browser.InitServiceBrowser();
    const std::string own = GetLocalIP();
    const std::string host = own == "10.77.0.1" ? "10.77.0.2" : "10.77.0.1";
    // The searched host answers every request; the impostor answers too, claiming its address.
    const int service = UdpSocket(host, 40806);
    // Port 0 lets the kernel choose a port; only the source address matters for the impostor.
    const int impostor = UdpSocket(own, 0);
    std::thread responder([&] {
      char buffer[2048];
      for (int n = 0;; ++n) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // The shutdown after the search wakes a blocked recvfrom, which then returns nothing and
        // ends the thread.
        if (recvfrom(service, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) <= 0) return;
        SendTo(service, Reply(host, n), "127.0.0.1", 40807);
        SendTo(impostor, Reply(host, -1), "127.0.0.1", 40807);
      }
    });
    Collector replies;
    const bool ran = browser.Search("{\"Host\":\"" + host + "\"}", Collector::TextFn, &replies);
    // The order matters: shutdown ends the loop, join waits for it, and only then may the
    // descriptors that the thread uses be closed.
    shutdown(service, SHUT_RDWR);
    responder.join();
    close(service);
    close(impostor);
    // The checks wait until after the join, because returning early with a joinable std::thread
    // would terminate the process.
    REQUIRE(ran, "search");
    REQUIRE(replies.Count() >= 3, "replies: " + std::to_string(replies.Count()));
    for (const std::string& text : replies.Texts())
      REQUIRE(TJSONFunc::GetInteger(*TJSONFunc::ParseJSONObject(text), "N") >= 0, "impostor counted: " + text);
    REQUIRE(!browser.ListenerOpen(), "a search with callback closes the listener at its end");
    return "";
  });
}

TEST(HostBrowser, RepliesKeptWithoutASearchAreBounded) {
  RunInNamespace([]() -> std::string {
    HostBrowser browser(Short());
    browser.InitServiceBrowser();
    const int sender = UdpSocket("127.0.0.1", 0);
    // Paced, so that the socket's own buffer never overflows.
    for (size_t n = 0; n < 200; ++n) {
      SendTo(sender, Reply("127.0.0.1", static_cast<int>(n)), "127.0.0.1", 40807);
      // Waits after each block of 20: at n = 19 the browser must have counted 20 datagrams, at n =
      // 39 it must have 40, and so on up to 200.
      if (n % 20 == 19)
        REQUIRE(Collector::WaitFor([&] { return browser.DatagramsReceived() == n + 1; }), "datagram lost");
    }
    close(sender);
    const auto result = TJSONFunc::ParseJSONObject(browser.SearchExt("{\"Host\":\"\"}"));
    REQUIRE(result, "result");
    const Json& replies = (*result)["SearchHost"];
    REQUIRE(replies.size() == 50, "kept: " + std::to_string(replies.size()));
    // With the newest 50 of 200 kept, N runs from 150 to 199, so the last entry must be 199.
    REQUIRE(replies.back()["N"] == 199, "the newest replies are kept");
    return "";
  });
}

TEST(HostBrowser, ATakenPortFailsTheSearchWithoutLeavingItMarkedRunning) {
  RunInNamespace([]() -> std::string {
    // Something else holds TCP port 40807: the listener refuses to open.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40807);
    // The address is left zero, so the holder occupies the port on every local address.
    REQUIRE(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(holder, 1) == 0, "holder");
    HostBrowser browser(Short());
    try {
      browser.InitServiceBrowser();
      return "the listener opened on a taken port";
    } catch (const std::exception& e) {
      REQUIRE(std::string(e.what()) == "InitServiceBrowser:端口\"40807\"已被其他程序占用", e.what());
    }
    Collector replies;
    try {
      // The port is still held here, so this search has to throw; returning normally is the
      // failure.
      browser.Search("{}", Collector::TextFn, &replies);
      return "a search without listener succeeded";
    } catch (const std::exception&) {
    }
    // The port must be free before the next search, which is expected to succeed on the same
    // browser without another InitServiceBrowser call.
    close(holder);
    // Not taken for a running search: the next one runs.
    REQUIRE(browser.Search("{\"Host\":\"127.0.0.1\"}", Collector::TextFn, &replies), "the next search did not run");
    return "";
  });
}

}  // namespace
}  // namespace pv::portdeck::testing
