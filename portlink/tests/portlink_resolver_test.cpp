// Connections to hosts given by name. A resolver that never answers must not hold
// Close or unloading, and the lookup counts toward the connect time-out. Those
// cases run in a child process with a network and a mount namespace of its own,
// whose /etc/resolv.conf names a resolver on its own loopback that swallows every
// query. Not a ThreadSanitizer suite: libc's resolver thread, which the library
// uses for names, is invisible to ThreadSanitizer, whose runtime fails on it.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeDeviceServer.h"
#include "PortlinkLoader.h"
#include "Sanitizers.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "device.portvane.test";

void UseTempDataFolder() {
  char tmpl[] = "/tmp/portlink-resolver-XXXXXX";
  setenv("PORTVANE_DATA_DIR", mkdtemp(tmpl), 1);
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return bool(out);
}

// "" on success.
std::string EnterNamespaces() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0) {
    WriteText("/proc/self/setgroups", "deny");
    if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot write the user namespace's id maps";
  } else if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  const bool up = ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
  close(fd);
  if (!up) return std::string("loopback up: ") + std::strerror(errno);
  return {};
}

// Binds `text` over the file at `target`; "" on success.
std::string BindFile(const std::string& target, const std::string& text) {
  char tmpl[] = "/tmp/portlink-resolver-file-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return "mkstemp failed";
  close(fd);
  if (!WriteText(tmpl, text)) return std::string("cannot write ") + tmpl;
  if (mount(tmpl, target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "bind over " + target + ": " + std::strerror(errno);
  return {};
}

struct Outcome {
  bool ran = false;
  std::string failure;
};

// What a body returns, followed by the reason, when the machine cannot run it.
const std::string kSkip = "skip: ";

// Runs `body` (which returns "" or what failed) in a child whose resolver never
// answers; the body gets the socket on which that resolver swallows queries.
Outcome WithSilentResolver(const std::function<std::string(int resolver)>& body) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {true, "pipe failed"};
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    auto finish = [&](char kind, const std::string& text) {
      const std::string message = kind + text;
      [[maybe_unused]] auto n = write(report[1], message.data(), message.size());
      _exit(0);
    };
    if (std::string error = EnterNamespaces(); !error.empty()) finish('S', error);
    const int resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(resolver, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      finish('E', std::string("bind the resolver: ") + std::strerror(errno));
    for (const auto& [file, text] : {std::pair{"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
                                     std::pair{"/etc/nsswitch.conf", "hosts: files dns\n"}})
      if (std::string error = BindFile(file, text); !error.empty()) finish('E', error);
    std::string failure;
    try {
      failure = body(resolver);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.rfind(kSkip, 0) == 0) finish('S', failure.substr(kSkip.size()));
    finish('R', failure);
  }
  close(report[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, size_t(n));
  }
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (text.empty()) return {true, "the child ended without a report (status " + std::to_string(status) + ")"};
  if (text[0] == 'S') return {false, text.substr(1)};
  if (text[0] == 'E') return {true, "set-up failed: " + text.substr(1)};
  return {true, text.substr(1)};
}

// Monitor records, as text.
struct Records {
  std::mutex mutex;
  std::vector<std::string> texts;
  static bool Add(void* ctx, const char* json) {
    auto* self = static_cast<Records*>(ctx);
    std::lock_guard lock(self->mutex);
    self->texts.emplace_back(json);
    return true;
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& t : texts)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

// Waits until the silent resolver has a query: the lookup is under way.
bool QueryArrives(int resolver) {
  pollfd fd{resolver, POLLIN, 0};
  if (poll(&fd, 1, 5000) != 1) return false;
  char query[512];
  while (recv(resolver, query, sizeof query, MSG_DONTWAIT) > 0) {
  }
  return true;
}

// The names of the queries that reach the silent resolver within `ms`.
std::vector<std::string> QueriedNames(int resolver, int ms) {
  std::vector<std::string> names;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd fd{resolver, POLLIN, 0};
    if (left <= 0 || poll(&fd, 1, int(left)) != 1) return names;
    uint8_t query[512];
    const ssize_t n = recv(resolver, query, sizeof query, 0);
    std::string name;
    for (ssize_t at = 12; at < n && query[at] != 0; at += query[at] + 1) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(query) + at + 1, std::min<size_t>(query[at], size_t(n - at - 1)));
    }
    names.push_back(name);
  }
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A query that the resolver took, and where it came from.
struct Query {
  sockaddr_in from{};
  std::vector<uint8_t> bytes;
};

// The queries that reach the resolver: the first within `ms`, and those that
// follow it within 100 ms (libc asks for both address families at once).
std::vector<Query> TakeQueries(int resolver, int ms) {
  std::vector<Query> queries;
  for (;;) {
    pollfd fd{resolver, POLLIN, 0};
    if (poll(&fd, 1, queries.empty() ? ms : 100) != 1) return queries;
    Query q;
    q.bytes.resize(512);
    socklen_t len = sizeof q.from;
    const ssize_t n = recvfrom(resolver, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &len);
    if (n <= 0) continue;
    q.bytes.resize(size_t(n));
    queries.push_back(std::move(q));
  }
}

// Answers a query as a resolver would: an address question with 127.0.0.1, any
// other with no answer.
void Answer(int resolver, const Query& q) {
  const std::vector<uint8_t>& b = q.bytes;
  size_t at = 12;
  while (at < b.size() && b[at] != 0) at += b[at] + 1u;
  at += 1 + 4;  // the root label, the type and the class
  if (b.size() < 12 || at > b.size()) return;
  const bool address = b[at - 4] == 0 && b[at - 3] == 1;
  std::vector<uint8_t> reply(b.begin(), b.begin() + std::ptrdiff_t(at));
  reply[2] = uint8_t(0x80 | (b[2] & 0x79));  // a response to the same question
  reply[3] = 0x80;                           // recursion available, no error
  reply[4] = 0, reply[5] = 1;                // one question
  reply[6] = 0, reply[7] = address ? 1 : 0;  // answers
  for (size_t i = 8; i < 12; ++i) reply[i] = 0;
  if (address) {
    const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    reply.insert(reply.end(), std::begin(answer), std::end(answer));
  }
  sendto(resolver, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
}

// Opens `count` connections to names that the silent resolver never answers;
// "" once a query for each has arrived.
std::string OpenSilentNames(PortlinkLibrary& library, int resolver, int count, const std::string& prefix) {
  std::set<std::string> asked;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i) + ".portvane.test";
    if (!library.open(ConnectionText(name, name, 4001, 60000).c_str())) return "Open failed";
  }
  const auto start = Clock::now();
  while (asked.size() < size_t(count) && MsSince(start) < 5000)
    for (const auto& name : QueriedNames(resolver, 200)) asked.insert(name);
  if (asked.size() < size_t(count)) return std::to_string(asked.size()) + " of " + std::to_string(count) + " lookups started";
  return {};
}

// The eventfds of this process.
size_t EventFds() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    n += std::filesystem::read_symlink(entry.path(), error) == "anon_inode:[eventfd]";
  }
  return n;
}

// From now on no thread of this process can start another (clone fails with
// EAGAIN, as when a process has reached its limit). "" on success.
std::string ForbidNewThreads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog program{uint16_t(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
    return std::string("seccomp: ") + std::strerror(errno);
  return {};
}

// The lowest free descriptor number: a limit at it leaves none free.
rlim_t LowestFreeDescriptor() {
  int fd = 0;
  while (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) ++fd;
  return rlim_t(fd);
}

struct MonitorRegistration {
  PortlinkLibrary* library;
  std::string id;
  Records* records;
  static void Register(void* ctx) {
    auto* self = static_cast<MonitorRegistration*>(ctx);
    self->library->reg_monitor(self->id.c_str(), {&Records::Add, self->records});
  }
};

// Every case runs in a child: libc's idle resolver threads do not survive a fork,
// so a parent that had looked up a name could hand its child a lookup that never
// runs.
TEST(PortlinkResolver, AHostGivenByNameConnects) {
  const Outcome outcome = WithSilentResolver([](int) -> std::string {
    UseTempDataFolder();
    pv::testing::FakeDeviceServer server;
    PortlinkLibrary library;
    if (!library.Load()) return std::string("dlopen: ") + dlerror();
    // From the hosts file: the resolver is not asked.
    if (!library.open(ConnectionText("by-name", "localhost", server.Port()).c_str())) return "Open failed";
    if (!server.WaitForAccepts(1)) return "no connection";
    library.close(FreeText("by-name").c_str());
    // A local address that names nothing fails the attempt.
    Records records;
    if (!library.open(ConnectionText("bad-bound", "localhost", server.Port(), 300, "not-an-address").c_str()))
      return "Open failed";
    library.reg_monitor("bad-bound", {&Records::Add, &records});
    const auto start = Clock::now();
    while (!records.Has("not-an-address")) {
      if (MsSince(start) > 8000) return "no connect failure for the bound address";
      std::this_thread::sleep_for(10ms);
    }
    if (server.AcceptCount() != 1) return "connected from a bound address that names nothing";
    library.close(FreeText("bad-bound").c_str());
    return library.Unload() ? "" : "the library was not unloaded";
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

TEST(PortlinkResolver, CloseAndUnloadNeverWaitForTheResolver) {
  const Outcome outcome = WithSilentResolver([](int resolver) -> std::string {
    UseTempDataFolder();
    PortlinkLibrary library;
    if (!library.Load()) return std::string("dlopen: ") + dlerror();
    // A connect time-out far beyond the test: only Close can end the lookup.
    if (!library.open(ConnectionText("a", kName, 4001, 60000).c_str())) return "Open failed";
    if (!QueryArrives(resolver)) return "the lookup did not start";
    auto start = Clock::now();
    library.close(FreeText("a").c_str());
    if (const auto ms = MsSince(start); ms > 1000) return "Close waited " + std::to_string(ms) + " ms";

    // Another name: one under way would be joined without a new query.
    if (!library.open(ConnectionText("b", std::string("other.") + kName, 4001, 60000).c_str())) return "Open failed";
    if (!QueryArrives(resolver)) return "the second lookup did not start";
    start = Clock::now();
    if (!library.Unload()) return "the library was not unloaded";
    if (const auto ms = MsSince(start); ms > 1000) return "unloading waited " + std::to_string(ms) + " ms";
    return "";
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

TEST(PortlinkResolver, TheLookupCountsTowardTheConnectTimeout) {
  const Outcome outcome = WithSilentResolver([](int resolver) -> std::string {
    UseTempDataFolder();
    PortlinkLibrary library;
    if (!library.Load()) return std::string("dlopen: ") + dlerror();
    Records records;
    if (!library.open(ConnectionText("c", kName, 4001, 300).c_str())) return "Open failed";
    library.reg_monitor("c", {&Records::Add, &records});
    if (!QueryArrives(resolver)) return "the lookup did not start";
    const auto start = Clock::now();
    while (!records.Has("timed out")) {
      if (MsSince(start) > 8000) return "no connect failure within 8 s of the lookup's start";
      std::this_thread::sleep_for(10ms);
    }
    library.close(FreeText("c").c_str());
    return library.Unload() ? "" : "the library was not unloaded";
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

// Many lookups that the resolver never answers: a host from the hosts file and
// an address still connect at once, and only a few names are asked at a time.
TEST(PortlinkResolver, SilentLookupsHoldBackNeitherHostsFileNamesNorAddresses) {
  const Outcome outcome = WithSilentResolver([](int resolver) -> std::string {
    UseTempDataFolder();
    pv::testing::FakeDeviceServer server;
    PortlinkLibrary library;
    if (!library.Load()) return std::string("dlopen: ") + dlerror();
    constexpr int kNames = 30;
    for (int i = 0; i < kNames; ++i) {
      const std::string id = "silent" + std::to_string(i);
      if (!library.open(ConnectionText(id, "n" + std::to_string(i) + ".portvane.test", 4001, 60000).c_str()))
        return "Open failed";
    }
    const auto names = QueriedNames(resolver, 1500);
    if (names.empty()) return "no lookup started";
    for (const char* host : {"localhost", "127.0.0.1"}) {
      const auto start = Clock::now();
      if (!library.open(ConnectionText(host, host, server.Port()).c_str())) return "Open failed";
      if (!server.WaitForAccepts(host[0] == 'l' ? 1 : 2, 3000ms)) return std::string(host) + " did not connect";
      if (const auto ms = MsSince(start); ms > 1000)
        return std::string(host) + " connected after " + std::to_string(ms) + " ms";
    }
    if (const size_t asked = std::set(names.begin(), names.end()).size(); asked > 8)
      return std::to_string(asked) + " names asked at once";
    return library.Unload() ? "" : "the library was not unloaded";
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

// A connection whose lookup timed out tries again five seconds later: the retry
// joins the lookup still under way instead of asking the resolver again.
TEST(PortlinkResolver, ARetryJoinsTheLookupUnderWay) {
  const Outcome outcome = WithSilentResolver([](int resolver) -> std::string {
    UseTempDataFolder();
    PortlinkLibrary library;
    if (!library.Load()) return std::string("dlopen: ") + dlerror();
    Records records;
    if (!library.open(ConnectionText("retry", kName, 4001, 300).c_str())) return "Open failed";
    library.reg_monitor("retry", {&Records::Add, &records});
    const auto first = QueriedNames(resolver, 1000);
    if (first.empty()) return "the lookup did not start";
    // The next attempt comes about five seconds after the first.
    const auto again = QueriedNames(resolver, 6500);
    size_t timeouts = 0;
    {
      std::lock_guard lock(records.mutex);
      for (const auto& t : records.texts) timeouts += t.find("timed out") != std::string::npos;
    }
    if (timeouts < 2) return "the connection did not try again";
    if (!again.empty()) return "the retry asked the resolver again";
    return library.Unload() ? "" : "the library was not unloaded";
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

// Unloading with lookups under way leaves no descriptor of theirs behind: libc
// keeps what it may still write into, never a descriptor of the library's.
TEST(PortlinkResolver, UnloadingLeavesNoDescriptorOfItsLookups) {
  const Outcome outcome = WithSilentResolver([](int resolver) -> std::string {
    UseTempDataFolder();
    const size_t before = EventFds();
    for (int cycle = 0; cycle < 2; ++cycle) {
      PortlinkLibrary library;
      if (!library.Load()) return std::string("dlopen: ") + dlerror();
      if (std::string e = OpenSilentNames(library, resolver, 8, "cycle" + std::to_string(cycle) + "-"); !e.empty())
        return e;
      if (!library.Unload()) return "the library was not unloaded";
    }
    const size_t after = EventFds();
    return after == before ? "" : std::to_string(after - before) + " eventfds left after two unloads";
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

// Lookups that no connection holds any more (every connection that asked for
// them was freed) give their slots up: a new name is looked up at once.
TEST(PortlinkResolver, LookupsThatNoConnectionHoldsGiveTheirSlotsUp) {
  const Outcome outcome = WithSilentResolver([](int resolver) -> std::string {
    UseTempDataFolder();
    PortlinkLibrary library;
    if (!library.Load()) return std::string("dlopen: ") + dlerror();
    if (std::string e = OpenSilentNames(library, resolver, 8, "held"); !e.empty()) return e;
    for (int i = 0; i < 8; ++i) library.close(FreeText("held" + std::to_string(i) + ".portvane.test").c_str());
    const std::string ninth = "ninth.portvane.test";
    if (!library.open(ConnectionText(ninth, ninth, 4001, 60000).c_str())) return "Open failed";
    const auto names = QueriedNames(resolver, 3000);
    if (std::find(names.begin(), names.end(), ninth) == names.end()) return "the ninth name was not looked up";
    return library.Unload() ? "" : "the library was not unloaded";
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

// libc drops a lookup's completion notice when it cannot start the thread that
// would deliver it: the connection still learns the addresses and connects, long
// before its connect time-out.
TEST(PortlinkResolver, ALookupWhoseCompletionNoticeIsLostStillEnds) {
  const Outcome outcome = WithSilentResolver([](int resolver) -> std::string {
    UseTempDataFolder();
    pv::testing::FakeDeviceServer server;
    PortlinkLibrary library;
    if (!library.Load()) return std::string("dlopen: ") + dlerror();
    if (!library.open(ConnectionText("lost-notice", kName, server.Port(), 60000).c_str())) return "Open failed";
    std::vector<Query> queries = TakeQueries(resolver, 5000);
    if (queries.empty()) return "the lookup did not start";
    if (std::string e = ForbidNewThreads(); !e.empty()) return kSkip + e;
    const auto start = Clock::now();
    while (server.AcceptCount() == 0 && MsSince(start) < 5000) {
      for (const Query& q : queries) Answer(resolver, q);
      queries = TakeQueries(resolver, 50);
    }
    // The child ends here: no thread could be joined any more.
    return server.AcceptCount() > 0 ? "" : "the connection waits for a notice that never comes";
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

// A lookup that cannot be waited for (the process has no descriptor left for its
// notice) fails the attempt at once, saying why, instead of waiting to the
// connect time-out for a lookup nobody would hear end.
TEST(PortlinkResolver, ALookupThatCannotBeWaitedForFailsAtOnce) {
  if (pv::testing::kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  const Outcome outcome = WithSilentResolver([](int) -> std::string {
    UseTempDataFolder();
    PortlinkLibrary library;
    if (!library.Load()) return std::string("dlopen: ") + dlerror();
    library.trigger(R"({"UniqueID":"none"})");  // the library's module stands: its files have been read
    Records records;
    MonitorRegistration registration{&library, "no-descriptor", &records};
    // Registered, with its own descriptors, and still down.
    std::string text = ConnectionText("no-descriptor", kName, 4001, 60000);
    text.insert(text.size() - 1, R"(,"DisconnectWhenSerialPortClosed":"True","SerialPortOpened":"False")");
    if (!library.open_ext(text.c_str(), {&MonitorRegistration::Register, &registration})) return "OpenExt failed";
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // No descriptor left: the lookup finds none for its notice.
    const rlimit tight{LowestFreeDescriptor(), old.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return kSkip + "setrlimit: " + std::strerror(errno);
    text.replace(text.find(R"("SerialPortOpened":"False")"), 26, R"("SerialPortOpened":"True")");
    const bool opened = library.open(text.c_str());
    const auto start = Clock::now();
    while (opened && !records.Has("Too many open files") && MsSince(start) < 3000)
      std::this_thread::sleep_for(10ms);
    setrlimit(RLIMIT_NOFILE, &old);
    if (!opened) return "Open failed";
    if (!records.Has("Too many open files")) return "the attempt did not fail at once for want of a descriptor";
    library.close(FreeText("no-descriptor").c_str());
    return library.Unload() ? "" : "the library was not unloaded";
  });
  if (!outcome.ran) GTEST_SKIP() << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
}

}  // namespace
}  // namespace pv::test
