// The library through its C interface, as the service uses it, against a fake
// device server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "FakeDeviceServer.h"
#include "PortlinkHost.h"
#include "Sanitizers.h"
#include "pv/RealCom.h"

namespace pv::test {
namespace {

using pv::testing::FakeDeviceServer;
using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class PortlinkApi : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = UseTempDataFolder();
    id_ = std::string("TCPCLIENT_COM5_127.0.0.1:") + std::to_string(server_.Port()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    CloseConnection(id_);
    std::filesystem::remove_all(data_dir_);
  }
  // Opens the connection and waits until it is up.
  void OpenUp(bool realcom = false, bool bridge_opened = true) {
    ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id_, server_.Port(), realcom))) << PortlinkLastError();
    SetBridgeOpened(id_, bridge_opened);
    ASSERT_TRUE(rec_.WaitFor(Kind("connected")));
    ASSERT_TRUE(server_.WaitForAccepts(1));
  }

  FakeDeviceServer server_;
  Recorder rec_;
  std::string id_;
  std::filesystem::path data_dir_;
};

TEST_F(PortlinkApi, ConnectReportsEveryStepWithItsRecords) {
  OpenUp();
  EXPECT_TRUE(Connected(id_.c_str()));
  ASSERT_TRUE(rec_.WaitFor(Trap("Connected")));
  const auto events = rec_.Events();
  // Open on a down connection: the connect task's record comes before the trap.
  auto index_of = [&](const std::function<bool(const Event&)>& m) {
    for (size_t i = 0; i < events.size(); ++i)
      if (m(events[i])) return i;
    return events.size();
  };
  const size_t task_new = index_of(Monitor("OnSocketConnect", "Thread", "新任务 ..."));
  const size_t first_trap = index_of(Trap("Disconnected"));
  ASSERT_LT(task_new, events.size());
  ASSERT_LT(first_trap, events.size());
  EXPECT_LT(task_new, first_trap);
  EXPECT_LT(index_of(Monitor("OnSocketConnect", "Socket", "尝试连接中")), index_of(Kind("connected")));

  const std::string host_port = "127.0.0.1:" + std::to_string(server_.Port());
  const Event& trap = events[index_of(Trap("Connected"))];
  EXPECT_EQ(Keys(trap.record), (std::vector<std::string>{"Data", "DataClass", "Event"}));
  EXPECT_EQ(Keys(trap.record["Data"]), (std::vector<std::string>{"Type", "Host", "Port", "State", "Time"}));
  EXPECT_EQ(trap.record["DataClass"], "BridgeTrap");
  EXPECT_EQ(trap.record["Event"], "OnSocketConnected");
  EXPECT_EQ(trap.record["Data"]["Type"], "SocketConnectState");
  EXPECT_EQ(trap.record["Data"]["Host"], "127.0.0.1");
  EXPECT_EQ(trap.record["Data"]["Port"], std::to_string(server_.Port()));
  EXPECT_TRUE(trap.record["Data"]["Time"].get<std::string>().size() == 12);  // hh:nn:ss zzz

  const size_t up = index_of(Monitor("OnSocketConnected", "Socket"));
  ASSERT_LT(up, events.size());
  const Json& monitor = events[up].record;
  EXPECT_EQ(Keys(monitor), (std::vector<std::string>{"Data", "DataClass", "Event"}));
  EXPECT_EQ(Keys(monitor["Data"]), (std::vector<std::string>{"Type", "DateTime", "Date", "Time", "Message"}));
  EXPECT_EQ(monitor["DataClass"], "BridgeMonitoring");
  EXPECT_EQ(monitor["Data"]["Message"], host_port + " 已连接");
  EXPECT_EQ(monitor["Data"]["DateTime"].get<std::string>().substr(0, 10), monitor["Data"]["Date"]);

  EXPECT_TRUE(rec_.WaitFor(Log("TBridgeTCPClient.Receive", "Information", "Receive thread started")));
  const auto log = rec_.Events();
  for (const auto& e : log) {
    if (e.kind == "log") {
      EXPECT_EQ(e.record["DataClass"], "BridgeLog");
    }
  }

  // A connection that stays up: the connect task ends after the task idle limit.
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketConnect", "Thread", "状态 已连接"), 1, 10s));
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketConnect", "Thread", "终止"), 1, 10s));
}

TEST_F(PortlinkApi, DataTravelsBothWays) {
  OpenUp();
  const Bytes out{0x01, 0x7F, 0x02, 0x00};
  EXPECT_TRUE(WriteData(id_, out));
  ASSERT_TRUE(server_.WaitForReceivedSize(out.size()));
  EXPECT_EQ(server_.Received(), out);

  const Bytes in{0x10, 0x20, 0x7F};
  ASSERT_TRUE(server_.Send(in));
  ASSERT_TRUE(rec_.WaitFor(Kind("read")));
  EXPECT_EQ(rec_.ReadBytesJoined(), in);  // no RealCom: exactly as read
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketWrite", "SocketData", "01 7F 02 00")));
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketRead", "SocketData", "10 20 7F")));
}

TEST_F(PortlinkApi, WithoutAnOpenBridgeDataIsDroppedButCommandsGo) {
  OpenUp(/*realcom=*/false, /*bridge_opened=*/false);
  EXPECT_TRUE(WriteData(id_, {0x41, 0x42}));
  const Bytes command{0x7F, 0xB5};
  EXPECT_TRUE(WriteCommand(id_.c_str(), command.data(), uint32_t(command.size())));
  ASSERT_TRUE(rec_.WaitFor(Monitor("OnSocketWrite", "SocketLostData", "41 42")));
  ASSERT_TRUE(server_.WaitForReceivedSize(2));
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketWrite", "SocketData", "7F B5")));
  EXPECT_EQ(server_.Received(), command);

  ASSERT_TRUE(server_.Send(Bytes{0x55, 0x66}));
  ASSERT_TRUE(rec_.WaitFor(Monitor("OnSocketRead", "SocketLostData", "55 66")));
  EXPECT_EQ(rec_.Count(Kind("read")), 0u);
}

TEST_F(PortlinkApi, CommandsSurviveDisconnectAndGoAheadOfData) {
  OpenUp();
  ASSERT_TRUE(CloseConnection(id_, "disconnect"));
  EXPECT_TRUE(rec_.WaitFor(Kind("disconnected")));
  ASSERT_TRUE(server_.WaitForNoConnection());
  EXPECT_FALSE(Connected(id_.c_str()));  // closed: starts nothing
  const Bytes command{0x7F, 0xA1};
  EXPECT_TRUE(WriteCommand(id_.c_str(), command.data(), 2));
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketWrite", "Thread", "连接已标识为关闭，退出发送任务")));
  EXPECT_TRUE(WriteData(id_, {0x31}));  // stays queued while closed

  // Open again (the id is still registered, with its callbacks).
  const size_t connected_before = rec_.Count(Kind("connected"));
  ASSERT_TRUE(Open(ConnectionJson(id_, server_.Port()).dump().c_str()));
  ASSERT_TRUE(rec_.WaitFor(Kind("connected"), connected_before + 1));
  ASSERT_TRUE(server_.WaitForAccepts(2));
  EXPECT_TRUE(WriteData(id_, {0x32}));
  ASSERT_TRUE(server_.WaitForReceivedSize(4));
  EXPECT_EQ(server_.Received(), (Bytes{0x7F, 0xA1, 0x31, 0x32}));
  // The queue was served by a send task, which ends after the idle limit.
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketWrite", "Thread", "新任务")));
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketWrite", "Thread", "退出"), 1, 10s));
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketWrite", "Thread", "终止"), 1, 10s));
}

// Data written while the connection is closed belongs to the next session. A
// Close before that session ever connected does not drop it: it goes out on a
// connection of its own, ahead of the next session's command and data.
TEST_F(PortlinkApi, DataOfASessionClosedBeforeItConnectedStillGoesOut) {
  OpenUp();
  ASSERT_TRUE(CloseConnection(id_, "Disconnect"));
  EXPECT_TRUE(WriteData(id_, {0x01}));  // queued while closed
  ASSERT_TRUE(CloseConnection(id_, "Disconnect"));
  const Bytes command{0x7F, 0xA0};
  EXPECT_TRUE(WriteCommand(id_.c_str(), command.data(), 2));
  ASSERT_TRUE(Open(ConnectionJson(id_, server_.Port()).dump().c_str()));
  ASSERT_TRUE(rec_.WaitFor(Kind("connected"), 2));
  EXPECT_TRUE(WriteData(id_, {0x02}));
  ASSERT_TRUE(server_.WaitForReceivedSize(4));
  EXPECT_EQ(server_.Received(), (Bytes{0x01, 0x7F, 0xA0, 0x02}));
  EXPECT_EQ(server_.AcceptCount(), 3u);
  EXPECT_EQ(rec_.Count(Log("TBridgeTCPClient.Write", "SocketLostData")), 0u);
}

// Commands queued while the connection is not up go out as soon as it is, also
// when the host writes no data at all (a host that sets the rate and then only
// reads).
TEST_F(PortlinkApi, QueuedCommandsGoOutOnConnectWithoutData) {
  const Bytes set_rate = TRealComObj::SetBaudRate(9600);
  const std::string set_request = Json{{"RealCom", {{"BaudRate", "9600"}}}}.dump();
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> run;
  } cases[] = {
      {"set while the device is down",
       [&](const std::string& id) {
         server_.Refuse();
         ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id, server_.Port(), true)));
         ASSERT_TRUE(rec_.WaitFor(Monitor("OnSocketConnect", "Socket", "连接出错")));
         Json request = Json::parse(set_request);
         request["UniqueID"] = id;
         ASSERT_TRUE(RealCom_SetRequest(request.dump().c_str())) << PortlinkLastError();
         server_.Listen();
       }},
      {"set right after Open",
       [&](const std::string& id) {
         ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id, server_.Port(), true)));
         Json request = Json::parse(set_request);
         request["UniqueID"] = id;
         ASSERT_TRUE(RealCom_SetRequest(request.dump().c_str())) << PortlinkLastError();
       }},
      {"set after Disconnect and Open",
       [&](const std::string& id) {
         const size_t accepts = server_.AcceptCount();
         ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id, server_.Port(), true)));
         ASSERT_TRUE(server_.WaitForAccepts(accepts + 1));
         ASSERT_TRUE(CloseConnection(id, "Disconnect"));
         ASSERT_TRUE(Open(ConnectionJson(id, server_.Port(), true).dump().c_str()));
         Json request = Json::parse(set_request);
         request["UniqueID"] = id;
         ASSERT_TRUE(RealCom_SetRequest(request.dump().c_str())) << PortlinkLastError();
       }},
      {"a plain command after Open",
       [&](const std::string& id) {
         ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id, server_.Port(), true)));
         ASSERT_TRUE(WriteCommand(id.c_str(), set_rate.data(), uint32_t(set_rate.size())));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = id_ + "_" + c.what;
    server_.ClearReceived();
    c.run(id);
    // The next 5-second slot at most when the first attempt was refused.
    EXPECT_TRUE(server_.WaitForReceived([&](const Bytes& b) { return b == set_rate; }, 15s))
        << server_.Received().size() << " bytes arrived";
    CloseConnection(id);
    ASSERT_TRUE(server_.WaitForNoConnection());
  }
}

// Data of a session that waits in the send queue when Close disconnects: a
// device that reads late still gets every byte, in order, on that session's
// connection, which then ends. Close does not wait for it.
class PortlinkLastData : public PortlinkApi {
 protected:
  // Queues `size` bytes behind a device that does not read, then closes.
  Bytes WriteBehindAPausedDeviceAndClose(size_t size) {
    // Socket buffers of the kernel's minimum: nearly all of it waits in the queue.
    InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":false}})");
    OpenUp();
    RegMonitorEvent(id_.c_str(), {nullptr, nullptr});  // no hex records of megabytes
    server_.PauseReading(true);
    Bytes sent(size);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i + i / 251);
    constexpr size_t kBlock = 64 << 10;
    for (size_t at = 0; at < sent.size(); at += kBlock) {
      const auto block_end = sent.begin() + std::ptrdiff_t(std::min(sent.size(), at + kBlock));
      EXPECT_TRUE(WriteData(id_, Bytes(sent.begin() + std::ptrdiff_t(at), block_end)));
    }
    const auto start = Clock::now();
    EXPECT_TRUE(CloseConnection(id_, "Disconnect"));
    EXPECT_LT(Clock::now() - start, 5s);  // a wait for the device would last until it reads
    EXPECT_FALSE(Connected(id_.c_str()));
    return sent;
  }
};

TEST_F(PortlinkLastData, ReachTheDeviceAfterCloseWithDisconnect) {
  const Bytes sent = WriteBehindAPausedDeviceAndClose(1 << 20);
  server_.PauseReading(false);
  ASSERT_TRUE(server_.WaitForReceivedSize(sent.size(), 30s)) << server_.Received().size();
  EXPECT_EQ(server_.Received(), sent);
  EXPECT_TRUE(server_.WaitForNoConnection());

  // The next session has a connection of its own that carries only its data.
  ASSERT_TRUE(Open(ConnectionJson(id_, server_.Port()).dump().c_str()));
  ASSERT_TRUE(server_.WaitForAccepts(2));
  ASSERT_TRUE(rec_.WaitFor(Kind("connected"), 2));
  EXPECT_TRUE(WriteData(id_, {0xA5}));
  ASSERT_TRUE(server_.WaitForReceivedSize(sent.size() + 1));
  Bytes expected = sent;
  expected.push_back(0xA5);
  EXPECT_EQ(server_.Received(), expected);
}

// Freeing the connection does not wait for a device that takes nothing.
TEST_F(PortlinkLastData, FreeDoesNotWaitForThem) {
  WriteBehindAPausedDeviceAndClose(1 << 20);
  const auto start = Clock::now();
  EXPECT_TRUE(CloseConnection(id_, "Free"));
  EXPECT_LT(Clock::now() - start, 5s);
  server_.PauseReading(false);
  EXPECT_TRUE(server_.WaitForNoConnection());
}

// A drop right after a connect waits for the next five-second slot; one of a
// settled connection is retried at once (ADroppedConnectionIsRevivedByAsking).
TEST_F(PortlinkApi, ReconnectsAfterResetOrClose) {
  OpenUp();
  for (int round = 0; round < 2; ++round) {
    const size_t disconnected = rec_.Count(Kind("disconnected"));
    const size_t connected = rec_.Count(Kind("connected"));
    if (round == 0)
      server_.Reset();
    else
      server_.CloseGracefully();
    ASSERT_TRUE(rec_.WaitFor(Kind("disconnected"), disconnected + 1)) << round;
    ASSERT_TRUE(rec_.WaitFor(Trap("Disconnected"), 2 + round));
    ASSERT_TRUE(rec_.WaitFor(Kind("connected"), connected + 1, 12s)) << round;
    ASSERT_TRUE(server_.WaitForAccepts(size_t(2 + round)));
  }
  EXPECT_TRUE(rec_.WaitFor(Log("ExecReceiveTask", "Error")));
  EXPECT_TRUE(rec_.WaitFor(Monitor("OnSocketRead", "Thread", "thread error:(")));
  // Data flows on the new connection.
  EXPECT_TRUE(WriteData(id_, {0x77}));
  EXPECT_TRUE(server_.WaitForReceived([](const Bytes& b) { return !b.empty() && b.back() == 0x77; }));
}

TEST_F(PortlinkApi, RefusedConnectsAreRetriedEveryFiveSeconds) {
  server_.Refuse();
  ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id_, server_.Port())));
  const auto failure = Monitor("OnSocketConnect", "Socket", "连接出错");
  ASSERT_TRUE(rec_.WaitFor(failure, 2, 8s));
  std::vector<Clock::time_point> at;
  for (const auto& e : rec_.Events())
    if (failure(e)) at.push_back(e.at);
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[1] - at[0]).count();
  EXPECT_GE(gap, 4900);
  EXPECT_LE(gap, 6000);
  // While down the disconnected handler repeats with each attempt.
  EXPECT_GE(rec_.Count(Kind("disconnected")), 1u);
  EXPECT_FALSE(Connected(id_.c_str()));

  // The host opening the connection again (as the service's reconnect does) keeps
  // the rhythm; after a Close the next Open tries at once.
  ASSERT_TRUE(Open(ConnectionJson(id_, server_.Port()).dump().c_str()));
  ASSERT_TRUE(rec_.WaitFor(failure, 3, 8s));
  at.clear();
  for (const auto& e : rec_.Events())
    if (failure(e)) at.push_back(e.at);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(at[2] - at[1]).count(), 4900);
  ASSERT_TRUE(CloseConnection(id_, "Disconnect"));
  const auto reopened = Clock::now();
  ASSERT_TRUE(Open(ConnectionJson(id_, server_.Port()).dump().c_str()));
  ASSERT_TRUE(rec_.WaitFor(failure, 4, 8s));
  EXPECT_LT(rec_.Events().back().at - reopened, 2s);

  server_.Listen();
  ASSERT_TRUE(rec_.WaitFor(Kind("connected"), 1, 8s));
  EXPECT_TRUE(Connected(id_.c_str()));
}

TEST_F(PortlinkApi, CloseFreeWaitsForARunningCallbackAndNoneRunsAfter) {
  std::atomic<bool> inside{false}, release{false};
  std::atomic<long long> callback_end{0};
  rec_.on_read = [&](const Bytes&) {
    inside = true;
    const auto deadline = Clock::now() + 5s;
    while (!release && Clock::now() < deadline) std::this_thread::yield();
    callback_end = Clock::now().time_since_epoch().count();
  };
  OpenUp();
  ASSERT_TRUE(server_.Send(Bytes{0x01}));
  const auto deadline = Clock::now() + 5s;
  while (!inside && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(inside);
  std::atomic<long long> close_return{0};
  std::thread closer([&] {
    EXPECT_TRUE(CloseConnection(id_));
    close_return = Clock::now().time_since_epoch().count();
  });
  release = true;
  closer.join();
  EXPECT_LE(callback_end.load(), close_return.load());
  const size_t events = rec_.Events().size();
  // The server's bytes can no longer reach anything.
  server_.Send(Bytes{0x02});
  server_.CloseGracefully();
  EXPECT_FALSE(Connected(id_.c_str()));
  EXPECT_FALSE(WriteData(id_, {0x03}));
  EXPECT_EQ(rec_.Events().size(), events);
}

TEST_F(PortlinkApi, CloseFromInsideItsOwnCallbackReturns) {
  std::atomic<bool> closed{false};
  rec_.on_read = [&](const Bytes&) { closed = CloseConnection(id_); };
  OpenUp();
  ASSERT_TRUE(server_.Send(Bytes{0x01}));
  ASSERT_TRUE(rec_.WaitFor(Kind("read")));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server_.WaitForNoConnection());
}

// The host removes its data folder as soon as Free returns: the connect task's
// traces must be on disk by then, whichever thread closes.
TEST_F(PortlinkApi, FreeLeavesTheTracesOnDisk) {
  size_t round = 0;
  for (const bool from_callback : {false, true}) {
    SCOPED_TRACE(from_callback ? "from the read callback" : "from the host's thread");
    ++round;
    std::atomic<bool> closed{false};
    if (from_callback) rec_.on_read = [&](const Bytes&) { closed = CloseConnection(id_); };
    std::filesystem::remove_all(data_dir_ / "BridgeTest");
    ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id_, server_.Port()))) << PortlinkLastError();
    SetBridgeOpened(id_, true);
    ASSERT_TRUE(rec_.WaitFor(Kind("connected"), round));
    ASSERT_TRUE(server_.WaitForAccepts(round));
    if (from_callback) {
      ASSERT_TRUE(server_.Send(Bytes{0x01}));
      ASSERT_TRUE(rec_.WaitFor(Kind("read")));  // recorded after the callback's Close returned
      EXPECT_TRUE(closed);
    } else {
      EXPECT_TRUE(CloseConnection(id_));
    }
    std::string traces;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir_ / "BridgeTest"))
      traces += ReadFile(entry.path());
    EXPECT_NE(traces.find("1:IOmniTask Begin"), std::string::npos);
    EXPECT_TRUE(server_.WaitForNoConnection());
  }
}

TEST_F(PortlinkApi, CloseWakesTheBlockedReaderAtOnce) {
  OpenUp();
  ASSERT_TRUE(rec_.WaitFor(Monitor("OnSocketRead", "Thread", "新任务")));
  const auto start = Clock::now();
  EXPECT_TRUE(CloseConnection(id_));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(server_.WaitForNoConnection());
}

TEST_F(PortlinkApi, RunningLogNotesUnknownIdsOncePerLoad) {
  const auto file = data_dir_ / "PortlinkRunningLog.txt";
  const Bytes data{1};
  const std::string a = "never-opened-" + id_;
  EXPECT_FALSE(WriteData(a, data));
  EXPECT_NE(std::string(PortlinkLastError()).find("not exists"), std::string::npos);
  const std::string line_a = "Write Bytes, unique id \"" + a + "\" not exists \r\n";
  EXPECT_NE(ReadFile(file).find(line_a), std::string::npos);
  const std::string before = ReadFile(file);
  EXPECT_FALSE(WriteData(a, data));
  EXPECT_EQ(ReadFile(file), before);
  const std::string b = "line\nbreak-" + id_;
  EXPECT_FALSE(WriteCommand(b.c_str(), data.data(), 1));
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find(line_a), std::string::npos);
  EXPECT_NE(text.find("Write Command, unique id \"line\\x0Abreak-" + id_ + "\" not exists \r\n"), std::string::npos);
}

// Writes to unknown ids note at most a thousand lines a load, then one note
// that further ones are not noted: a failed call never grows the log, nor its cost.
TEST_F(PortlinkApi, RunningLogHasABound) {
  const auto file = data_dir_ / "PortlinkRunningLog.txt";
  const Bytes data{1};
  for (int i = 0; i < 1100; ++i) EXPECT_FALSE(WriteData("unknown-" + std::to_string(i) + "-" + id_, data));
  const std::string text = ReadFile(file);
  const std::string note = "Further unknown ids are not noted (1000 lines a load at most).\r\n";
  size_t lines = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  ASSERT_GE(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  EXPECT_EQ(text.find(note), text.size() - note.size()) << "the note stands once";
  EXPECT_LE(lines, 1001u);
  EXPECT_FALSE(WriteData("one-more-" + id_, data));
  EXPECT_FALSE(WriteData("unknown-5-" + id_, data));
  EXPECT_TRUE(ReadFile(file) == text) << "the log changed";
}

// A link planted in the data folder in the running log's place is not written through.
TEST_F(PortlinkApi, RunningLogIsNeverWrittenThroughALink) {
  const auto victim = data_dir_ / "victim";
  std::ofstream(victim) << "victim";
  std::filesystem::create_symlink(victim, data_dir_ / "PortlinkRunningLog.txt");
  EXPECT_FALSE(WriteData("unknown-" + id_, Bytes{1}));
  EXPECT_EQ(ReadFile(victim), "victim");
}

TEST_F(PortlinkApi, OpenExtRefusesBadSettings) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;
  } cases[] = {
      {"no UniqueID", [](Json& j) { j.erase("UniqueID"); }, "UniqueID"},
      {"UDP", [](Json& j) { j["WorkMode"] = "UDP"; }, "UDP"},
      {"no WorkMode", [](Json& j) { j.erase("WorkMode"); }, "WorkMode"},
      {"RealCom text", [](Json& j) { j["RealCom"] = "maybe"; }, "'maybe' is not a valid boolean value"},
      {"no RealCom", [](Json& j) { j.erase("RealCom"); }, "RealCom"},
      {"Port text", [](Json& j) { j["Port"] = "x1"; }, "'x1' is not a valid integer value"},
      {"Port 0", [](Json& j) { j["Port"] = "0"; }, "outside 1..65535"},
      {"Port 65536", [](Json& j) { j["Port"] = "65536"; }, "outside 1..65535"},
      {"no IP", [](Json& j) { j.erase("IP"); }, "IP"},
      {"empty IP", [](Json& j) { j["IP"] = ""; }, "\"IP\" is empty"},
      {"no BoundIP", [](Json& j) { j.erase("BoundIP"); }, "BoundIP"},
      // The system takes 32767 s at most; beyond, it would keep its own two hours.
      {"KeepAliveTime beyond", [](Json& j) { j["KeepAliveTime"] = "2147483647"; }, "\"KeepAliveTime\" 2147483647 ms"},
      {"KeepAliveTime past int", [](Json& j) { j["KeepAliveTime"] = "99999999999"; }, "\"KeepAliveTime\" 99999999999 ms"},
      {"KeepAliveInterval beyond", [](Json& j) { j["KeepAliveInterval"] = "32767001"; }, "beyond 32767000 ms"},
  };
  for (const auto& c : cases) {
    Json arg = ConnectionJson(id_, server_.Port());
    c.change(arg);
    EXPECT_FALSE(OpenExt(arg.dump().c_str(), {nullptr, nullptr})) << c.what;
    EXPECT_NE(std::string(PortlinkLastError()).find(c.message), std::string::npos)
        << c.what << ": " << PortlinkLastError();
    EXPECT_FALSE(Connected(id_.c_str())) << c.what;  // nothing registered
  }
  EXPECT_FALSE(OpenExt("[1,2]", {nullptr, nullptr}));
  EXPECT_FALSE(Open("not json"));
  EXPECT_FALSE(Close("not json"));
  EXPECT_FALSE(Close("{}"));
  EXPECT_TRUE(Close(R"({"UniqueID":"nobody"})"));
  EXPECT_TRUE(Trigger(R"({"UniqueID":"nobody","Bridge":1})"));  // unknown id: nothing happens
  EXPECT_EQ(server_.AcceptCount(), 0u);
}

TEST_F(PortlinkApi, StaysDownWhileTheSerialPortIsClosed) {
  Json arg = ConnectionJson(id_, server_.Port());
  arg["DisconnectWhenSerialPortClosed"] = "True";
  arg["SerialPortOpened"] = "False";
  OpenProcContext ctx{&rec_, id_};
  ASSERT_TRUE(OpenExt(arg.dump().c_str(), {&RegisterAll, &ctx}));
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_FALSE(Connected(id_.c_str()));  // asking does not open it
  EXPECT_EQ(rec_.Count(Monitor("OnSocketConnect", "Thread", "新任务")), 0u);
  EXPECT_FALSE(Trigger(Json{{"UniqueID", id_}, {"Bridge", 1}}.dump().c_str()));
  EXPECT_TRUE(Trigger(Json{{"UniqueID", id_}, {"Bridge", Json::object()}}.dump().c_str()));
  SetBridgeOpened(id_, true);
  arg["SerialPortOpened"] = "True";
  ASSERT_TRUE(OpenExt(arg.dump().c_str(), {&RegisterAll, &ctx}));  // finds the same connection
  EXPECT_EQ(ctx.calls, 2);
  ASSERT_TRUE(rec_.WaitFor(Kind("connected")));
  EXPECT_TRUE(server_.WaitForAccepts(1));
}

// Registration for an id that is not registered stores nothing: callbacks
// registered before the id's OpenExt never hear of the connection.
TEST_F(PortlinkApi, RegistrationBeforeOpenExtStoresNothing) {
  Recorder early;
  early.Register(id_);
  ASSERT_TRUE(Open(ConnectionJson(id_, server_.Port()).dump().c_str()));
  SetBridgeOpened(id_, true);
  ASSERT_TRUE(server_.WaitForAccepts(1));
  ASSERT_TRUE(server_.Send(Bytes{4, 5}));
  // Without a read callback the chunk waits for ReadBytes.
  Bytes got;
  EXPECT_TRUE(WaitUntil([&] {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ReadBytes(id_.c_str(), &bytes, &length);
    got.insert(got.end(), bytes, bytes + length);
    PortlinkFree(bytes);
    return got.size() >= 2;
  }));
  EXPECT_EQ(got, (Bytes{4, 5}));
  EXPECT_TRUE(Connected(id_.c_str()));
  EXPECT_TRUE(early.Events().empty());
}

TEST_F(PortlinkApi, RealComSetRequestQueuesCommandsInKeyOrder) {
  OpenUp(/*realcom=*/true);
  EXPECT_TRUE(RealCom_SetRequest(
      Json{{"UniqueID", id_}, {"RealCom", {{"RTS", "False"}, {"BaudRate", "9600"}}}}.dump().c_str()))
      << PortlinkLastError();
  ASSERT_TRUE(server_.WaitForReceivedSize(4));
  EXPECT_EQ(server_.ReceivedRealCom().commands, (std::vector<uint8_t>{0xB5, 0xA0}));
  server_.ClearReceived();

  // A bad value stops the request; what was built before it stays queued.
  EXPECT_FALSE(RealCom_SetRequest(
      Json{{"UniqueID", id_}, {"RealCom", {{"BaudRate", "115200"}, {"Parity", "Odd1"}, {"DTR", "True"}}}}
          .dump()
          .c_str()));
  EXPECT_STREQ(PortlinkLastError(), "不是有效的校验位");
  ASSERT_TRUE(server_.WaitForReceivedSize(2));
  EXPECT_EQ(server_.ReceivedRealCom().commands, (std::vector<uint8_t>{0xB9}));
  EXPECT_FALSE(RealCom_SetRequest(Json{{"UniqueID", id_}, {"RealCom", "x"}}.dump().c_str()));
}

TEST_F(PortlinkApi, RealComSetRequestNeedsARealComConnection) {
  OpenUp(/*realcom=*/false);
  EXPECT_FALSE(
      RealCom_SetRequest(Json{{"UniqueID", id_}, {"RealCom", {{"BaudRate", "9600"}}}}.dump().c_str()));
  EXPECT_EQ(std::string(PortlinkLastError()), id_ + "不是RealCom模式");
}

TEST_F(PortlinkApi, AnEscapeSplitBetweenReadsArrivesWhole) {
  OpenUp(/*realcom=*/true);
  ASSERT_TRUE(server_.Send(Bytes{0x41, 0x42, 0x7F}));
  ASSERT_TRUE(rec_.WaitFor(Kind("read")));
  ASSERT_TRUE(server_.Send(Bytes{0x7F, 0x43}));
  ASSERT_TRUE(rec_.WaitFor(Kind("read"), 2));
  ASSERT_TRUE(server_.Send(Bytes{0x41, 0x7F}));
  ASSERT_TRUE(rec_.WaitFor(Kind("read"), 3));
  ASSERT_TRUE(server_.Send(Bytes{0x22, 0x44}));
  ASSERT_TRUE(rec_.WaitFor(Kind("read"), 4));
  EXPECT_EQ(rec_.Chunks(),
            (std::vector<Bytes>{{0x41, 0x42}, {0x7F, 0x7F, 0x43}, {0x41}, {0x7F, 0x22, 0x44}}));

  // A held-back escape never crosses into a new connection.
  ASSERT_TRUE(server_.Send(Bytes{0x7F}));
  ASSERT_TRUE(rec_.WaitFor(Kind("read"), 5));
  EXPECT_TRUE(rec_.Chunks().back().empty());
  server_.Reset();
  ASSERT_TRUE(server_.WaitForAccepts(2, 20s));  // a fresh connection waits for the next five-second slot
  ASSERT_TRUE(rec_.WaitFor(Kind("connected"), 2));
  ASSERT_TRUE(server_.Send(Bytes{0x23}));
  ASSERT_TRUE(rec_.WaitFor(Kind("read"), 6));
  EXPECT_EQ(rec_.Chunks().back(), Bytes{0x23});
}

TEST_F(PortlinkApi, WithoutReadCallbackChunksWaitForReadBytes) {
  ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id_, server_.Port())));
  RegReadEvent(id_.c_str(), {nullptr, nullptr});
  SetBridgeOpened(id_, true);
  ASSERT_TRUE(rec_.WaitFor(Kind("connected")));
  ASSERT_TRUE(server_.WaitForAccepts(1));
  uint8_t marker = 0xEE;
  uint8_t* bytes = &marker;
  uint32_t length = 99;
  ReadBytes(id_.c_str(), &bytes, &length);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(bytes, &marker);

  ASSERT_TRUE(server_.Send(Bytes{1, 2}));
  ASSERT_TRUE(rec_.WaitFor(Monitor("OnSocketRead", "SocketData", "01 02")));
  ASSERT_TRUE(server_.Send(Bytes{3}));
  ASSERT_TRUE(rec_.WaitFor(Monitor("OnSocketRead", "SocketData", "03")));
  std::vector<Bytes> got;
  // The record is sent just before the chunk is queued: poll with a deadline.
  const auto deadline = Clock::now() + 5s;
  while (got.size() < 2 && Clock::now() < deadline) {
    bytes = nullptr;
    length = 0;
    ReadBytes(id_.c_str(), &bytes, &length);
    if (length > 0) got.emplace_back(bytes, bytes + length);
    PortlinkFree(bytes);
    if (length == 0) std::this_thread::yield();
  }
  EXPECT_EQ(got, (std::vector<Bytes>{{1, 2}, {3}}));
  // An unknown id leaves the caller's values.
  bytes = &marker;
  length = 7;
  ReadBytes("nobody", &bytes, &length);
  EXPECT_EQ(length, 7u);
}

// Counts the bytes read off the socket, from the "OnSocketRead" "SocketData"
// records (searched, not parsed: megabytes of hex text go through here).
struct ReadCounter {
  std::atomic<size_t> bytes{0};
  static bool Monitor(void* ctx, const char* json) {
    const std::string_view text(json);
    const std::string_view message_key = "\"Message\":\"";
    const size_t message = text.find(message_key);
    if (text.find("\"Type\":\"SocketData\"") == std::string_view::npos || message == std::string_view::npos ||
        text.find("\"Event\":\"OnSocketRead\"") == std::string_view::npos)
      return true;
    const size_t begin = message + message_key.size();
    static_cast<ReadCounter*>(ctx)->bytes += (text.find('"', begin) - begin + 1) / 3;
    return true;
  }
};

// Chunks that waited for a reader (nobody polling with ReadBytes) go to a read
// callback as soon as it is registered, in order, also when so many waited that
// reading had stopped, and without the peer sending anything more.
TEST_F(PortlinkApi, AReadCallbackRegisteredLateGetsWhatWaitedInOrder) {
  constexpr size_t kReadingStops = 4u << 20;  // undelivered bytes at which reading stops
  Bytes big(kReadingStops + (256u << 10));
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13 + i / 251);
  const struct Case {
    const char* what;
    std::vector<Bytes> sends;
  } cases[] = {
      {"a few chunks", {{1, 2}, {3}}},
      {"more than reading takes", {big}},
  };
  size_t accepts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = id_ + c.what;
    Bytes all;
    for (const auto& b : c.sends) all.insert(all.end(), b.begin(), b.end());
    Recorder rec;
    ReadCounter counter;
    InitPortlinkParams("{}");  // the system's socket buffers: fewer, larger reads
    ASSERT_TRUE(Open(ConnectionJson(id, server_.Port()).dump().c_str()));
    RegMonitorEvent(id.c_str(), {&ReadCounter::Monitor, &counter});
    SetBridgeOpened(id, true);
    ASSERT_TRUE(server_.WaitForAccepts(++accepts));
    std::thread sender([&] {
      for (const auto& b : c.sends) server_.Send(b);
    });
    // Megabytes in hex monitoring records: a sanitized build on a loaded machine
    // takes many times as long.
    const auto patience = 30s * pv::testing::kSlowdown;
    const bool waited = WaitUntil([&] { return counter.bytes >= std::min(all.size(), kReadingStops); }, patience);
    if (waited) {
      rec.Register(id);
      EXPECT_TRUE(WaitUntil([&] { return rec.ReadBytesJoined().size() >= all.size(); }, patience));
      EXPECT_TRUE(rec.ReadBytesJoined() == all);
    }
    CloseConnection(id);  // also ends a send that waits for the library to read
    sender.join();
    ASSERT_TRUE(waited);
  }
}

// Close("Disconnect") while a connect completes: once Close has returned nothing
// reports that the connection came up (or went down), Connected() is false and
// the peer has no connection.
TEST_F(PortlinkApi, DisconnectRacingACompletedConnectLeavesItDown) {
  std::atomic<bool> reporting{false}, release{false};
  rec_.on_connected = [&] {
    reporting = true;
    const auto deadline = Clock::now() + 5s;
    while (!release && Clock::now() < deadline) std::this_thread::yield();
  };
  ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id_, server_.Port())));
  ASSERT_TRUE(WaitUntil([&] { return reporting.load(); }));
  std::atomic<bool> returned{false};
  size_t events_at_return = 0;
  std::thread closer([&] {
    EXPECT_TRUE(CloseConnection(id_, "Disconnect"));
    events_at_return = rec_.Events().size();
    returned = true;
  });
  // Close waits for the report that has begun; give it the chance to return early.
  WaitUntil([&] { return returned.load(); }, 300ms);
  release = true;
  closer.join();
  // The connect task ends; nothing of it came after Close but its own records.
  ASSERT_TRUE(rec_.WaitFor(Monitor("OnSocketConnect", "Thread", "终止"), 1, 10s));
  EXPECT_FALSE(Connected(id_.c_str()));
  EXPECT_TRUE(server_.WaitForNoConnection());
  const auto events = rec_.Events();
  // The last state that the callbacks reported before Close returned is "down".
  std::string last_state;
  for (size_t i = 0; i < events_at_return; ++i)
    if (events[i].kind == "connected" || events[i].kind == "disconnected") last_state = events[i].kind;
  EXPECT_EQ(last_state, "disconnected");
  for (size_t i = events_at_return; i < events.size(); ++i) {
    const Event& e = events[i];
    const bool state_report =
        e.kind == "connected" || e.kind == "disconnected" || e.kind == "trap" ||
        (e.kind == "monitor" && e.record["Event"].get<std::string>().rfind("OnSocketConnected", 0) == 0) ||
        (e.kind == "monitor" && e.record["Event"] == "OnSocketDisconnected");
    EXPECT_FALSE(state_report) << "after Close: " << e.Text();
  }
}

// Close drains only what waits: a peer that keeps sending cannot hold it.
TEST_F(PortlinkApi, CloseReturnsWhileThePeerFloods) {
  // The system's socket buffers, as the service runs: a flood fills them at once.
  InitPortlinkParams("{}");
  OpenUp(/*realcom=*/false, /*bridge_opened=*/false);
  InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":false}})");
  RegMonitorEvent(id_.c_str(), {nullptr, nullptr});
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread flood([&] {
    const Bytes chunk(64u << 10, 0x55);
    const auto end = Clock::now() + 20s;
    while (!stop && Clock::now() < end && server_.Send(chunk)) sent += chunk.size();
  });
  ASSERT_TRUE(WaitUntil([&] { return sent >= (8u << 20); }));
  auto closing = std::async(std::launch::async, [&] { return CloseConnection(id_); });
  const bool returned = closing.wait_for(10s) == std::future_status::ready;
  stop = true;
  flood.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(closing.get());
}

TEST_F(PortlinkApi, ADroppedConnectionIsRevivedByAsking) {
  OpenUp();
  ASSERT_TRUE(rec_.WaitFor(Monitor("OnSocketConnect", "Thread", "终止"), 1, 10s));  // settled
  // A settled connection that drops is retried at once.
  const auto dropped = Clock::now();
  server_.Reset();
  ASSERT_TRUE(rec_.WaitFor(Kind("connected"), 2, 10s));
  EXPECT_LT(Clock::now() - dropped, 3s);  // the next round of the rhythm comes at 5 s
  const size_t down = rec_.Count(Kind("disconnected"));
  server_.Refuse();
  server_.Reset();
  ASSERT_TRUE(rec_.WaitFor(Kind("disconnected"), down + 1));
  EXPECT_FALSE(Connected(id_.c_str()));
  server_.Listen();
  ASSERT_TRUE(rec_.WaitFor(Kind("connected"), 3, 12s));
  EXPECT_TRUE(Connected(id_.c_str()));
}

// A peer that does not read: the writer is refused at once when the send queue
// is full (it never waits), keeps what was refused, and loses nothing that was taken.
TEST_F(PortlinkApi, AFullSendQueueRefusesWithoutWaitingAndKeepsWhatItTook) {
  OpenUp();
  RegMonitorEvent(id_.c_str(), {nullptr, nullptr});  // no hex records of megabytes
  server_.PauseReading(true);
  Bytes sent;
  Bytes block(256 << 10);
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    for (size_t j = 0; j < block.size(); ++j) block[j] = uint8_t(sent.size() + j);
    const auto start = Clock::now();
    if (WriteData(id_, block)) {
      sent.insert(sent.end(), block.begin(), block.end());
      continue;
    }
    refused = true;
    EXPECT_LT(Clock::now() - start, 5s);  // a waiting writer would wait until the device reads
    EXPECT_EQ(std::string(PortlinkLastError()), "The send queue of " + id_ + " is full.");
  }
  ASSERT_TRUE(refused);
  EXPECT_GE(sent.size(), size_t(4) << 20);
  server_.PauseReading(false);
  ASSERT_TRUE(server_.WaitForReceivedSize(sent.size(), 60s));
  EXPECT_EQ(server_.Received(), sent);
}

// The bound counts every byte taken and not yet with the kernel, the chunk being
// sent included: a write is refused while 4 MiB or more is held, and taken
// whole below that, whatever its size.
TEST_F(PortlinkApi, TheSendBoundCountsTheChunkBeingSent) {
  // Socket buffers of the kernel's minimum: what the device does not read waits
  // in the library.
  InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":false}})");
  OpenUp();
  RegMonitorEvent(id_.c_str(), {nullptr, nullptr});  // no hex records of megabytes
  server_.PauseReading(true);
  Bytes sent;
  for (const auto& [size, taken] : {std::pair{size_t(3) << 20, true}, {size_t(2) << 20, true}, {size_t(2) << 20, false}}) {
    Bytes block(size);
    for (size_t i = 0; i < size; ++i) block[i] = uint8_t(sent.size() + i + i / 253);
    EXPECT_EQ(WriteData(id_, block), taken) << "a write of " << size << " bytes after " << sent.size();
    if (taken) sent.insert(sent.end(), block.begin(), block.end());
  }
  server_.PauseReading(false);
  ASSERT_TRUE(server_.WaitForReceivedSize(sent.size(), 60s));
  EXPECT_TRUE(server_.Received() == sent);
  InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":true}})");
}

TEST_F(PortlinkApi, ALargeWriteArrivesWhole) {
  OpenUp();
  // Without monitoring: hex records of megabytes would only slow the data down
  // (several times over under the sanitizers).
  RegMonitorEvent(id_.c_str(), {nullptr, nullptr});
  Bytes big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  EXPECT_TRUE(WriteData(id_, big));
  // The second is taken as soon as less than 4 MiB waits.
  const auto deadline = Clock::now() + 60s;
  while (!WriteData(id_, big) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(server_.WaitForReceivedSize(2 * big.size(), 60s));
  const Bytes got = server_.Received();
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + std::ptrdiff_t(big.size())));
}

}  // namespace
}  // namespace pv::test
