// Parts of the library below its C interface: settings, socket options, the
// trace writer and the text conversions.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "BridgeConnection.h"
#include "Convert.h"
#include "FakeDeviceServer.h"
#include "PortlinkModule.h"
#include "Resolver.h"
#include "Socket.h"
#include "TraceWriter.h"

namespace pv::portlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path TempDir() {
  // mkdtemp replaces the X's in place, so the template has to be a writable array. The returned
  // path copies the text before the array goes away, and each caller removes the folder itself.
  char tmpl[] = "/tmp/portlink-internal-XXXXXX";
  return mkdtemp(tmpl);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> LogFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  // With an error code the iterator yields nothing for a folder that does not exist, where the
  // other overload would throw. The order of the entries is unspecified, so callers must not take
  // the first one as the oldest.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
  return files;
}

int IntOption(int fd, int level, int name) {
  // Stays -1 when the option cannot be read, which is none of the exact values the tests compare
  // with.
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(PortlinkSettings, InitPortlinkParamsSetsTheThreeSettings) {
  auto& module = Module();
  // The 1000 given here ends as 3000, and the two switches left out take their defaults: off for
  // the queue manager, on for the system's buffers.
  module.InitPortlinkParams(Json::parse(R"({"ThreadParams":{"TaskMaxWaitFor":1000}})"));
  EXPECT_EQ(GetTaskMaxWaitFor(), 3000);
  EXPECT_FALSE(GetActiveDataQueueMgr());
  EXPECT_TRUE(g_EnabledSystem_SNDBUF_RCVBUF);
  // Numbers and switches also come as text, so "5000" and "True" must work like their JSON
  // counterparts. Both switches now hold the opposite of their defaults.
  module.InitPortlinkParams(Json::parse(
      R"({"ThreadParams":{"TaskMaxWaitFor":"5000","ActiveDataQueueMgr":"True"},
          "PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":"False"}})"));
  EXPECT_EQ(GetTaskMaxWaitFor(), 5000);
  EXPECT_TRUE(GetActiveDataQueueMgr());
  EXPECT_FALSE(g_EnabledSystem_SNDBUF_RCVBUF);
  // An empty object brings the switches back to their defaults. Values from the call before must
  // not linger.
  module.InitPortlinkParams(Json::object());
  EXPECT_TRUE(g_EnabledSystem_SNDBUF_RCVBUF);
  EXPECT_FALSE(GetActiveDataQueueMgr());
  // The settings are global to the process and outlive this test, so it leaves known values for
  // the tests that run after it.
  SetTaskMaxWaitFor(3000);
  g_EnabledSystem_SNDBUF_RCVBUF = false;
}

TEST(PortlinkSocket, KeepAliveOptions) {
  struct Case {
    int ms, seconds;
  } cases[] = {{-5, 1}, {0, 1}, {100, 1}, {1000, 1}, {1001, 2}, {30000, 30}, {2147483647, 2147484}};
  for (const auto& c : cases) EXPECT_EQ(KeepAliveSeconds(c.ms), c.seconds) << c.ms;

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(ApplyKeepAlive(fd, {true, 30000, 100}).ok());
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  // The interval of 100 ms rounds up to 1 s.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
  // Data in flight holds back the probes: the same limit then comes from the user time-out.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), (30 + kKeepAliveProbes * 1) * 1000);
  // The longest times the system takes.
  ASSERT_TRUE(ApplyKeepAlive(fd, {true, 32767000, 32767000}).ok());
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), (32767 + kKeepAliveProbes * 32767) * 1000);
  // The idle time alone rounds up to 2147484 s, or 2147484000 ms, which is already more than an
  // int holds. The sum is therefore capped instead of wrapping to a negative time-out.
  EXPECT_EQ(KeepAliveDeadMs({true, 2147483647, 2147483647}), std::numeric_limits<int>::max());
  ASSERT_TRUE(ApplyKeepAlive(fd, {false, 30000, 100}).ok());
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  // Switching keep-alive off must clear the user time-out too, or unacknowledged data would still
  // end the connection after the old limit.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  close(fd);
  // No socket has descriptor -1, so setting the option fails and the caller gets this exact text.
  EXPECT_EQ(ApplyKeepAlive(-1, {}).message, "SetSockopt KeepAlive Error!");
}

TEST(PortlinkSocket, ZeroBuffersOnlyWhenAsked) {
  pv::testing::FakeDeviceServer server;
  ConnectParams params{"127.0.0.1", server.Port(), "", 2000, false, 0};
  LookupHold hold;
  std::shared_ptr<SocketHandle> normal, zero;
  ASSERT_TRUE(ConnectTcp(params, -1, normal, hold).ok());
  // The second connection differs from the first in this flag alone, so any difference in buffer
  // size comes from it.
  params.zero_buffers = true;
  ASSERT_TRUE(ConnectTcp(params, -1, zero, hold).ok());
  // The kernel turns a request for 0 into its minimum.
  EXPECT_LT(IntOption(zero->fd(), SOL_SOCKET, SO_SNDBUF), 8192);
  EXPECT_LT(IntOption(zero->fd(), SOL_SOCKET, SO_RCVBUF), 8192);
  EXPECT_GT(IntOption(normal->fd(), SOL_SOCKET, SO_SNDBUF), 8192);
  // Small writes go out without waiting for earlier ones to be acknowledged, also when the buffers
  // are left alone.
  EXPECT_EQ(IntOption(normal->fd(), IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST(PortlinkSocket, ConnectTimesOutAndCanBeAbandoned) {
  // A listener whose backlog is full drops further SYNs: the connect waits.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname below reads which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ConnectParams params{"127.0.0.1", ntohs(a.sin_port), "", 300, false, 0};
  LookupHold hold;
  std::vector<std::shared_ptr<SocketHandle>> fillers;
  SocketResult r;
  // Even a backlog of 0 admits a connection or so, and nobody accepts here. Connects go on until
  // one fails, 8 at most, and the sockets kept in fillers hold the queue full for the second half
  // of the test.
  for (int i = 0; i < 8 && r.ok(); ++i) {
    std::shared_ptr<SocketHandle> s;
    r = ConnectTcp(params, -1, s, hold);
    if (r.ok()) fillers.push_back(s);
  }
  ASSERT_FALSE(r.ok()) << "the backlog never filled";
  EXPECT_EQ(r.message, "Connect timed out.");

  const int wake = eventfd(0, EFD_NONBLOCK);
  // The wake comes after 100 ms and the time-out after 10 s, so returning within 5 s shows that
  // the wake ended the connect.
  params.timeout_ms = 10000;
  std::thread waker([wake] {
    std::this_thread::sleep_for(100ms);
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake, &one, sizeof one);
  });
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<SocketHandle> s;
  r = ConnectTcp(params, wake, s, hold);
  // The thread writes to the event descriptor, so it must be done before that is closed.
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(r.message.find("abandoned"), std::string::npos) << r.message;
  close(wake);
  close(listener);
}

TEST(PortlinkSocket, ConnectFailures) {
  pv::testing::FakeDeviceServer server;
  // Read while the server still listens; the same port is then refused and later served again.
  const int port = server.Port();
  server.Refuse();
  std::shared_ptr<SocketHandle> socket;
  ConnectParams params{"127.0.0.1", port, "", 2000, false, 0};
  LookupHold hold;
  SocketResult r = ConnectTcp(params, -1, socket, hold);
  EXPECT_EQ(r.error, ECONNREFUSED);
  params.bound_ip = "::1";  // an IPv6 address cannot serve an IPv4 peer
  EXPECT_FALSE(ConnectTcp(params, -1, socket, hold).ok());
  params.bound_ip = "127.0.0.1";
  server.Listen();
  // The same socket pointer and hold went through both failures, and a connect with them still
  // succeeds.
  EXPECT_TRUE(ConnectTcp(params, -1, socket, hold).ok());
}

TEST(PortlinkConvert, TextsAsTheServiceSendsThem) {
  EXPECT_TRUE(StrToBool("True"));
  EXPECT_TRUE(StrToBool("TRUE"));
  EXPECT_FALSE(StrToBool("false"));
  EXPECT_TRUE(StrToBool("1"));
  // Any number other than 0 counts as true, negative ones included.
  EXPECT_TRUE(StrToBool("-1"));
  EXPECT_FALSE(StrToBool("0"));
  // Unknown words and empty text throw; only the Def variants turn them into the given default.
  EXPECT_THROW(StrToBool("yes"), std::invalid_argument);
  EXPECT_THROW(StrToBool(""), std::invalid_argument);
  EXPECT_TRUE(StrToBoolDef("junk", true));
  EXPECT_EQ(StrToInt(" 4001 "), 4001);
  EXPECT_EQ(StrToInt("+7"), 7);
  EXPECT_THROW(StrToInt("12a"), std::invalid_argument);
  // Too large for an int: it must throw, not be cut to fewer bits.
  EXPECT_THROW(StrToInt("99999999999"), std::invalid_argument);
  EXPECT_EQ(StrToIntDef("x", 30000), 30000);
}

TEST(PortlinkTrace, LinesLandInOrderAndDestroyFlushes) {
  const fs::path dir = TempDir() / "BridgeTest";  // made by the first flush
  {
    TWriteLogThread writer(dir);
    writer.SetActivate(true);
    for (int i = 0; i < 100; ++i) writer.WriteLog("line " + std::to_string(i));
  }
  const auto files = LogFiles(dir);
  ASSERT_GE(files.size(), 1u);
  std::string all;
  for (const auto& f : files) all += ReadFile(f);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + "\r\n";
  // A run that crosses a minute leaves two files, listed in no fixed order. The exact text is
  // compared only for a single file, while the total size must match either way.
  if (files.size() == 1) {
    EXPECT_EQ(all, expected);
  }
  EXPECT_EQ(all.size(), expected.size());
  // As in Log20000101_0000.log: 3 letters, 8 digits, an underscore, 4 digits and the 4 of the
  // extension make 20.
  EXPECT_EQ(files[0].filename().string().size(), 20u);
  EXPECT_EQ(files[0].filename().string().substr(0, 3), "Log");
  fs::remove_all(dir.parent_path());
}

TEST(PortlinkTrace, InactiveWritesNothingAndAMissingParentFails) {
  const fs::path base = TempDir();
  {
    TWriteLogThread writer(base / "a");
    writer.WriteLog("dropped");
  }
  EXPECT_FALSE(fs::exists(base / "a"));
  {
    // The writer creates the last folder of its path but not that folder's parent, so this line is
    // lost without an error reaching the caller.
    TWriteLogThread writer(base / "missing" / "b");
    writer.SetActivate(true);
    writer.WriteLog("lost");
  }
  EXPECT_FALSE(fs::exists(base / "missing"));
  fs::remove_all(base);
}

// A link planted in the place of the trace folder or of the minute's file is
// not written through.
TEST(PortlinkTrace, TracesAreNeverWrittenThroughALink) {
  // The writer gets a wall clock fixed within this minute, so the link can be planted under the
  // very name it will use, even if real time moves on to the next minute.
  const auto minute = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  const std::string file = TWriteLogThread::FileName(minute);
  for (const bool folder_linked : {false, true}) {
    const fs::path dir = TempDir();
    std::ofstream(dir / "victim") << "victim";
    fs::create_directory(dir / "elsewhere");
    if (folder_linked) {
      fs::create_directory_symlink(dir / "elsewhere", dir / "BridgeTest");
    } else {
      fs::create_directory(dir / "BridgeTest");
      fs::create_symlink(dir / "victim", dir / "BridgeTest" / file);
    }
    {
      TWriteLogThread writer(dir / "BridgeTest", TraceClocks{.wall = [minute] { return minute + 1s; }});
      writer.SetActivate(true);
      writer.WriteLog("line");
    }
    EXPECT_EQ(ReadFile(dir / "victim"), "victim") << folder_linked;
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << folder_linked;
    fs::remove_all(dir);
  }
}

TEST(PortlinkTrace, AppendsToTheMinutesFileAndRemovesOldFiles) {
  const fs::path dir = TempDir();
  const fs::path old_file = dir / "Log20000101_0000.log";
  const fs::path other = dir / "keep.txt";
  std::ofstream(old_file) << "old\r\n";
  std::ofstream(other) << "not a trace";
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - 48h);
  // As old as the trace file above, so its survival shows that age alone does not get a file
  // removed.
  fs::last_write_time(other, fs::file_time_type::clock::now() - 48h);
  const auto minute = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  const auto at = [](std::chrono::system_clock::time_point when) {
    return TraceClocks{.wall = [when] { return when; }};
  };
  const fs::path current = dir / TWriteLogThread::FileName(minute);
  std::ofstream(current) << "before\r\n";
  {
    // Second 59 still belongs to the minute's file, which must be appended to, not replaced; 60 s
    // starts the next file.
    TWriteLogThread writer(dir, at(minute + 59s));
    writer.SetActivate(true);
    writer.WriteLog("after");
  }
  EXPECT_EQ(ReadFile(current), "before\r\nafter\r\n");
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(other));
  {
    TWriteLogThread writer(dir, at(minute + 60s));
    writer.SetActivate(true);
    writer.WriteLog("next");
  }
  EXPECT_EQ(ReadFile(dir / TWriteLogThread::FileName(minute + 60s)), "next\r\n");
  EXPECT_EQ(ReadFile(current), "before\r\nafter\r\n");
  fs::remove_all(dir);
}

TEST(PortlinkTrace, FlushesWhileRunning) {
  const fs::path dir = TempDir();
  TWriteLogThread writer(dir);
  writer.SetActivate(true);
  writer.WriteLog("first");
  // Written by the writer's own worker.
  auto written = [&] {
    const auto files = LogFiles(dir);
    // Compares the whole text, so a file that exists but is still empty does not count as written.
    return files.size() == 1 && ReadFile(files[0]) == "first\r\n";
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!written() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(written());
  fs::remove_all(dir);
}

TEST(PortlinkTrace, BuffersAtMost8MiBBetweenFlushes) {
  const fs::path dir = TempDir();
  const auto frozen = std::chrono::steady_clock::now();
  {
    // A steady clock that stands still: no flush comes before destruction.
    TWriteLogThread writer(dir, {.steady = [frozen] { return frozen; }});
    writer.SetActivate(true);
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 12; ++i) writer.WriteLog(big);
  }
  const auto files = LogFiles(dir);
  ASSERT_EQ(files.size(), 1u);
  // Each line takes 1048576 + 2 = 1048578 bytes with its line end. Eight would need 8388624, 16
  // more than 8 MiB, so 7 of the 12 are kept and the others dropped.
  const size_t line = (1u << 20) + 2;
  const size_t written = fs::file_size(files[0]);
  EXPECT_LE(written, TWriteLogThread::kMaxBuffered);
  EXPECT_EQ(written, (TWriteLogThread::kMaxBuffered / line) * line);  // whole lines only
  fs::remove_all(dir);
}

TEST(PortlinkTrace, StopWritesAtOnceAndTakesNoMoreLines) {
  const fs::path dir = TempDir();
  TWriteLogThread writer(dir);
  writer.SetActivate(true);
  writer.WriteLog("before");
  writer.Stop();  // well inside the flush period: the worker has not written yet
  auto all = [&] {
    std::string text;
    for (const auto& f : LogFiles(dir)) text += ReadFile(f);
    return text;
  };
  EXPECT_EQ(all(), "before\r\n");
  // Neither a line nor a new activation after Stop reaches the disk, not even at
  // destruction: the folder can be removed as soon as Stop returns.
  fs::remove_all(dir);
  writer.WriteLog("late");
  writer.SetActivate(true);
  writer.WriteLog("later");
  // A second Stop must be harmless as well: it returns and does not create the folder again.
  writer.Stop();
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace pv::portlink
