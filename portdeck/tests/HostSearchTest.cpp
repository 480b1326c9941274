// Host search and unload, through the C interface of a library loaded inside a
// network namespace of the test's own (broadcasts never leave it).
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "FakeManagementServer.h"
#include "NetNamespace.h"
#include "TestSupport.h"
#include "portdeck.h"
#include "pv/Base.h"
#include "pv/JSONFunc.h"

namespace pv::portdeck::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The text is evaluated only when the condition is false. Calls such as dlerror() can therefore be
// passed as text, although they return null when there was no error.
#define REQUIRE(condition, text)                                                      \
  do {                                                                                \
    if (!(condition)) return std::string(text) + " (" #condition ", line " + std::to_string(__LINE__) + ")"; \
  } while (0)

// The library's functions, looked up after loading it inside the namespace.
struct Api {
  // Nothing here closes the handle on destruction; a test that wants the library unloaded calls
  // dlclose itself.
  void* handle = nullptr;
  // The pointer types are taken from the declarations in portdeck.h, so a changed signature there
  // carries over to these fields without an edit.
  decltype(&::SearchHost) SearchHost = nullptr;
  decltype(&::SearchHostExt) SearchHostExt = nullptr;
  decltype(&::ConnectHost) ConnectHost = nullptr;
  decltype(&::DisconnectHost) DisconnectHost = nullptr;
  decltype(&::RegTrapEvent) RegTrapEvent = nullptr;
  decltype(&::PortdeckFree) PortdeckFree = nullptr;
  decltype(&::PortdeckLastError) PortdeckLastError = nullptr;

  // Call this inside the namespace, since the library already runs its listener thread once it is
  // loaded. It fails if the library cannot be opened or if any one of the functions is missing, so
  // after true every pointer can be called.
  bool Load() {
    handle = dlopen(PORTDECK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    SearchHost = reinterpret_cast<decltype(SearchHost)>(dlsym(handle, "SearchHost"));
    SearchHostExt = reinterpret_cast<decltype(SearchHostExt)>(dlsym(handle, "SearchHostExt"));
    ConnectHost = reinterpret_cast<decltype(ConnectHost)>(dlsym(handle, "ConnectHost"));
    DisconnectHost = reinterpret_cast<decltype(DisconnectHost)>(dlsym(handle, "DisconnectHost"));
    RegTrapEvent = reinterpret_cast<decltype(RegTrapEvent)>(dlsym(handle, "RegTrapEvent"));
    PortdeckFree = reinterpret_cast<decltype(PortdeckFree)>(dlsym(handle, "PortdeckFree"));
    PortdeckLastError = reinterpret_cast<decltype(PortdeckLastError)>(dlsym(handle, "PortdeckLastError"));
    return SearchHost && SearchHostExt && ConnectHost && DisconnectHost && RegTrapEvent && PortdeckFree &&
           PortdeckLastError;
  }
  // Copies the result and gives the original back through the library's own PortdeckFree. A null
  // result becomes an empty string, so a test that must see the null calls SearchHostExt directly.
  std::string Ext(const std::string& arg) {
    char* text = SearchHostExt(arg.c_str());
    std::string copy = text ? text : "";
    PortdeckFree(text);
    return copy;
  }
};

// A discovery responder on UDP 40806: answers each host-browser request to the
// sender's port 40807, as a service does, with the reply it was given.
class Responder {
 public:
  Responder(const std::string& address, Json reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40806);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // The result is kept rather than reported, since a constructor cannot use REQUIRE; a test asks
    // for it through Bound().
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // Started last, when the socket is already set up and bound for Loop to read from.
    thread_ = std::thread([this] { Loop(); });
  }
  // Shutdown wakes the blocked recvfrom so that Loop returns and the join can finish. The
  // descriptor is closed only afterwards, when the thread no longer uses it.
  ~Responder() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  bool Bound() const { return bound_; }
  int Requests() const { return requests_; }
  // Returns a copy made under the lock, because Loop may overwrite the text with the next request
  // at any moment.
  std::string LastRequest() {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void Loop() {
    char buffer[4096];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) return;
      {
        // The lock covers only the copy, so a test reading the last request never waits for the
        // send below.
        std::lock_guard lock(mutex_);
        last_request_.assign(buffer, static_cast<size_t>(n));
      }
      // Raised after the text is stored, so a test that sees the new count also finds that
      // request, or a later one, in LastRequest().
      ++requests_;
      const std::string text = reply_.dump();
      from.sin_port = htons(40807);
      sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  }
  Json reply_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string last_request_;
  // Declared last, so that every member Loop uses is constructed before the thread can exist.
  std::thread thread_;
};

// The address goes into the reply's data only. It need not match the address the datagram is sent
// from, which is how a forged reply is made.
Json ServiceReply(const std::string& ip) {
  return Json{{"APP", "BridgeService"},
              {"CMDType", "HostBrowser"},
              {"DataSnap", {{"ServiceName", "BridgeService"}, {"IP", ip}, {"Port", "40808"}, {"Active", "-1"}}}};
}

// Sends one datagram from `source` to the listener of this machine.
void SendFrom(const std::string& source, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &sa.sin_addr);
  // The port stays 0, so the kernel picks one; the bind is there to fix the source address that
  // the listener sees.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(40807);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// Linux lists one directory per thread of the process under /proc/self/task. The entries "." and
// ".." are left out, and the result is 0 if the directory cannot be opened.
int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

void RunInNamespace(const std::function<std::string()>& body) {
  pv::testing::NetNamespace::Options options;
  const auto result = pv::testing::NetNamespace::Run(options, [&]() -> std::string {
    // The broadcast search needs a route for the limited broadcast address.
    if (std::system("ip route add default dev pv0 >/dev/null 2>&1") != 0) return "cannot add the default route";
    return body();
  });
  // Skipping returns from this function, so a run that never started is not also reported as a
  // failure.
  if (!result.ran) GTEST_SKIP() << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

TEST(HostSearch, OneHostCountsOnlyWhatThatHostSent) {
  RunInNamespace([]() -> std::string {
    Api api;
    REQUIRE(api.Load(), dlerror());
    // Both ends of the pair are this machine's; the one that is not its first
    // address plays the searched host, the other one an impostor.
    const std::string own = GetLocalIP();
    const std::string host = own == "10.77.0.1" ? "10.77.0.2" : "10.77.0.1";
    // Bound to the searched address itself, so that its replies leave from there and differ from
    // the impostor's by their sender.
    Responder service(host, ServiceReply(host));
    REQUIRE(service.Bound(), "responder cannot bind");
    // The impostor claims to be the searched host before the search starts.
    Json forged = ServiceReply(host);
    // This mark is the only difference in content from the genuine reply; without it the test
    // could not tell which of the two was counted.
    forged["Forged"] = true;
    SendFrom(own, forged.dump());
    const auto start = Clock::now();
    const std::optional<Json> result = TJSONFunc::ParseJSONObject(api.Ext("{\"Host\":\"" + host + "\"}"));
    // The limit is far below the more than nine seconds that the callback search further down
    // takes, so waiting out a search of that length would fail here.
    REQUIRE(Clock::now() - start < 3s, "a search for one host ends with its reply");
    REQUIRE(result && result->contains("SearchHost"), "no result object");
    const Json& replies = (*result)["SearchHost"];
    REQUIRE(!replies.empty(), "the host's own reply is missing");
    for (const Json& reply : replies) REQUIRE(!reply.contains("Forged"), "a reply from another host was counted");
    // The request was completed with the defaults.
    const auto request = TJSONFunc::ParseJSONObject(service.LastRequest());
    // The argument held nothing but Host, so the other fields checked below were added by the
    // library.
    REQUIRE(request, "request is no JSON object");
    REQUIRE(TJSONFunc::GetString(*request, "APP") == "BridgeClient", "APP");
    REQUIRE(TJSONFunc::GetString(*request, "CMDType") == "HostBrowser", "CMDType");
    REQUIRE(TJSONFunc::GetString(*request, "Host") == host, "Host");
    REQUIRE(TJSONFunc::GetString(*request, "Client") == own, "Client");
    REQUIRE(request->contains("ServiceName"), "ServiceName");
    return "";
  });
}

TEST(HostSearch, TheLocalHostAcceptsTheLocalReplyAndABadArgumentFailsAfterSending) {
  RunInNamespace([]() -> std::string {
    Api api;
    REQUIRE(api.Load(), dlerror());
    // Listening on every local address lets it receive requests sent to loopback as well as
    // broadcasts.
    Responder service("0.0.0.0", ServiceReply("127.0.0.1"));
    const std::optional<Json> result = TJSONFunc::ParseJSONObject(api.Ext("{\"Host\":\"127.0.0.1\"}"));
    REQUIRE(result && (*result)["SearchHost"].size() >= 1, "the local service was not found");
    REQUIRE((*result)["SearchHost"][0]["DataSnap"]["IP"] == "127.0.0.1", "wrong reply");
    // The first search has already raised the counter, so only a rise above this value proves that
    // the refused call sent something.
    const int before = service.Requests();
    char* text = api.SearchHostExt("{\"NoHost\":1}");
    REQUIRE(text == nullptr, "an argument without Host is refused");
    REQUIRE(std::string(api.PortdeckLastError()).find("Host") != std::string::npos, api.PortdeckLastError());
    // The responder counts on its own thread, possibly after the call has returned, hence the
    // wait.
    REQUIRE(pv::portdeck::testing::FakeManagementServer::WaitFor([&] { return service.Requests() > before; }),
            "the request is sent all the same");
    return "";
  });
}

TEST(HostSearch, SearchWithCallbackAfterADisconnectRunsItsFullTime) {
  RunInNamespace([]() -> std::string {
    Api api;
    REQUIRE(api.Load(), dlerror());
    SecretFolder folder;
    FakeManagementServer server(folder.Secret());
    const std::string arg = "{\"HostName\":\"\",\"Port\":\"" + std::to_string(server.Port()) + "\",\"ServiceName\":\"\"}";
    REQUIRE(api.ConnectHost(arg.c_str()), api.PortdeckLastError());
    REQUIRE(api.DisconnectHost(""), "disconnect");
    Responder service("0.0.0.0", ServiceReply(GetLocalIP()));
    Collector replies;
    std::atomic<bool> second_returned{false};
    Clock::duration second_took{};
    const auto start = Clock::now();
    std::thread second([&] {
      // The first reply shows that the search on the main thread is under way, so the call below
      // really meets a running one.
      FakeManagementServer::WaitFor([&] { return replies.Count() > 0; });
      const auto s = Clock::now();
      api.SearchHost("{}", Collector::TextFn, &replies);  // one runs already: returns at once
      // A plain variable is enough, as the main thread reads it only after the join.
      second_took = Clock::now() - s;
      second_returned = true;
    });
    const bool ok = api.SearchHost("", Collector::TextFn, &replies);
    const auto took = Clock::now() - start;
    // Joined before any check, because a failing REQUIRE would otherwise destroy a joinable thread
    // and terminate the process.
    second.join();
    REQUIRE(ok, api.PortdeckLastError());
    REQUIRE(took > 9s && took < 14s, "the search lasts about ten seconds");
    REQUIRE(second_returned && second_took < 1s, "a second search does not wait");
    // About one reply per request: ~100 requests, every reply delivered.
    const size_t count = replies.Count();
    // Half of the expected hundred or so, which leaves room for a slow machine.
    REQUIRE(count >= 50, "replies: " + std::to_string(count));
    REQUIRE(TJSONFunc::ParseJSONObject(replies.Texts().front()).has_value(), "reply text");
    // Compares with the count taken just before; a callback arriving in between would raise it.
    REQUIRE(replies.Count() == count, "the callback was used after the search returned");
    return "";
  });
}

TEST(Unload, JoinsEveryThreadDisconnectsAndReturnsToTheHost) {
  RunInNamespace([]() -> std::string {
    SecretFolder folder;
    FakeManagementServer server(folder.Secret());
    // Taken once the fake server exists, so threads it has already started belong to the baseline
    // and are not mistaken for the library's.
    const int baseline = ThreadCount();
    {
      Api api;
      REQUIRE(api.Load(), dlerror());
      REQUIRE(ThreadCount() > baseline, "the listener thread runs once loaded");
      Collector traps;
      api.RegTrapEvent(Collector::RecordFn, &traps);
      const std::string arg =
          "{\"HostName\":\"127.0.0.1\",\"Port\":\"" + std::to_string(server.Port()) + "\",\"ServiceName\":\"\"}";
      REQUIRE(api.ConnectHost(arg.c_str()), api.PortdeckLastError());
      // The push has to wait for the registration, or there might be no one yet for the server to
      // deliver to.
      REQUIRE(FakeManagementServer::WaitFor([&] { return server.Registrations("Trap") == 1; }), "registered");
      server.Push("Trap", "{\"CallbackId\":\"Trap\",\"Data\":{}}");
      REQUIRE(traps.WaitForCount(1), "record delivered");
      // Unloading happens inside this block because the library was given a pointer to traps,
      // which must outlive it. None of the pointers in api may be called from here on.
      REQUIRE(dlclose(api.handle) == 0, dlerror());
    }
    // The server notices the closed connection in its own time, so the session count is polled
    // rather than read once.
    REQUIRE(FakeManagementServer::WaitFor([&] { return server.OpenSessions() == 0; }), "unload disconnects");
    // An exact return to the baseline is required: one thread left behind keeps the count above it
    // until the wait gives up.
    REQUIRE(FakeManagementServer::WaitFor([&] { return ThreadCount() == baseline; }),
            "threads left: " + std::to_string(ThreadCount() - baseline));
    return "";
  });
}

}  // namespace
}  // namespace pv::portdeck::testing
