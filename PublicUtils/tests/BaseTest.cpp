#include "pv/Base.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace pv {
namespace {

// A socket bound to 127.0.0.1 or 0.0.0.0 on `wanted`, or on a port the system picks.
struct Socket {
  int fd = -1;
  int port = 0;
  Socket(int type, bool any, bool listen_on, bool reuse = false, int wanted = 0) {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(wanted));
    addr.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen_on) {
      EXPECT_EQ(listen(fd, 4), 0);
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Socket() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

TEST(BaseTest, IsPortInUseSeesTcpListenersOnly) {
  Socket any_listener(SOCK_STREAM, true, true);
  EXPECT_TRUE(IsPortInUse(any_listener.port));
  Socket loopback_listener(SOCK_STREAM, false, true);
  EXPECT_TRUE(IsPortInUse(loopback_listener.port));
  // The system picks a UDP port without looking at TCP, and another program's TCP
  // socket may have that number: the UDP socket takes the number of a TCP socket of
  // ours, held until just before the check.
  Socket tcp_side(SOCK_STREAM, true, false);
  Socket udp(SOCK_DGRAM, true, false, false, tcp_side.port);
  ASSERT_EQ(udp.port, tcp_side.port);
  tcp_side.Close();
  EXPECT_FALSE(IsPortInUse(udp.port));
  Socket freed(SOCK_STREAM, true, true);
  const int port = freed.port;
  freed.Close();
  EXPECT_FALSE(IsPortInUse(port));
  EXPECT_FALSE(IsPortInUse(-1));
  EXPECT_FALSE(IsPortInUse(70000));
}

TEST(BaseTest, APortInTimeWaitIsFree) {
  // A server's listener sets SO_REUSEADDR, so its old connections in TIME_WAIT do
  // not keep the next start from binding: the test must not call that port taken.
  Socket listener(SOCK_STREAM, false, true, /*reuse=*/true);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(listener.port));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  close(accepted);  // the server side closes first: its port goes to TIME_WAIT
  char byte;
  EXPECT_EQ(read(client, &byte, 1), 0);
  close(client);
  listener.Close();
  EXPECT_FALSE(IsPortInUse(listener.port));
}

TEST(BaseTest, GetLocalHostLooksForTheLocalArgument) {
  struct Case {
    std::vector<const char*> args;
    const char* expected;
  } cases[] = {
      {{"prog", "local=1"}, "localhost"},   {{"prog", "LOCAL=yes"}, "localhost"},
      {{"prog", "x", "Local="}, "localhost"}, {{"prog", "local"}, "127.0.0.1"},
      {{"prog", "locale=1"}, "127.0.0.1"},  {{"prog"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SetParamList(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(GetLocalHost(), c.expected) << c.args.back();
  }
}

TEST(BaseTest, ParamListDefaultsToTheOwnCommandLine) {
  // Without SetParamList the list comes from /proc/self/cmdline: gtest's own filter
  // argument (CTest passes one) or nothing.
  for (const auto& arg : GetParamList()) EXPECT_NE(arg, GetAppFileName());
}

TEST(BaseTest, IsLocalHost) {
  struct Case {
    std::string host;
    bool expected;
  } cases[] = {{"", true},          {"LOCALHOST", true},     {"127.0.0.1", true}, {GetLocalIP(), true},
               {"192.0.2.1", false}, {"127.0.0.1x", false}, {"example", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLocalHost(c.host), c.expected) << c.host;
}

TEST(BaseTest, TimeTexts) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  const auto base = std::chrono::system_clock::from_time_t(timegm(&tm));
  struct Case {
    int ms;
    const char* log_time;
  } cases[] = {{7, "09:05:03 007"}, {0, "09:05:03 000"}, {999, "09:05:03 999"}};
  for (const auto& c : cases) EXPECT_EQ(FormatLogTime(base + std::chrono::milliseconds(c.ms)), c.log_time);
  EXPECT_EQ(FormatDateTime(base), "2024-02-29 09:05:03");
  EXPECT_EQ(FormatDate(base), "2024-02-29");
  setenv("TZ", "Asia/Shanghai", 1);  // local time, not UTC, when the zone says so
  tzset();
  if (FormatDateTime(base) != "2024-02-29 09:05:03") {  // zone data installed
    EXPECT_EQ(FormatDateTime(base), "2024-02-29 17:05:03");
  }
  unsetenv("TZ");
  tzset();
}

TEST(BaseTest, ProgramFolderAndDataFolder) {
  const std::string app = GetAppFileName();
  EXPECT_TRUE(app.ends_with("/foundation_base_test")) << app;
  EXPECT_EQ(GetAppPath(), app.substr(0, app.rfind('/') + 1));
  // Linked into the program itself, the module is the program.
  EXPECT_EQ(GetDLLFileName(), app);
  EXPECT_EQ(GetDLLName(), "foundation_base_test");
  EXPECT_EQ(GetDLLPath(), GetAppPath());

  const char* args[] = {"prog", "--data-dir=/tmp/from-args"};
  SetParamList(1, args);
  unsetenv(kDataDirEnvironment);
  EXPECT_EQ(GetDataPath(), GetAppPath());
  setenv(kDataDirEnvironment, "/tmp/from-env", 1);
  EXPECT_EQ(GetDataPath(), "/tmp/from-env/");
  SetParamList(2, args);
  EXPECT_EQ(GetDataPath(), "/tmp/from-args/");
  SetDataPath("/tmp/set");
  EXPECT_EQ(GetDataPath(), "/tmp/set/");
  SetDataPath("");
  unsetenv(kDataDirEnvironment);
}

// Runs `body` in a child process inside a network namespace of its own and returns
// what it wrote; empty when no namespace can be made here.
std::string InOwnNetworkNamespace(const std::string& setup) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    if (!setup.empty() && std::system(setup.c_str()) != 0) _exit(3);
    const std::string ips = GetLocalIPs() + "|" + GetLocalIP();
    if (write(out[1], ips.data(), ips.size()) < 0) _exit(4);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

TEST(BaseTest, LocalAddressesComeFromInterfacesThatAreUp) {
  const std::string none = InOwnNetworkNamespace("ip link set lo up");
  if (none.empty()) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(none, "127.0.0.1|127.0.0.1");  // loopback alone does not count
  const std::string two = InOwnNetworkNamespace(
      "ip link add pv0 type veth peer name pv1 && ip link add pv2 type veth peer name pv3"
      " && ip addr add 10.9.8.7/24 dev pv0 && ip addr add 10.9.9.7/24 dev pv1"
      " && ip addr add 10.9.10.7/24 dev pv2 && ip link set pv0 up && ip link set pv1 up");
  // pv2 is down; the order is the system's interface order.
  const auto bar = two.find('|');
  const std::string all = two.substr(0, bar), first = two.substr(bar + 1);
  EXPECT_TRUE(all == "10.9.8.7,10.9.9.7" || all == "10.9.9.7,10.9.8.7") << two;
  EXPECT_EQ(all.substr(0, all.find(',')), first);
}

}  // namespace
}  // namespace pv
