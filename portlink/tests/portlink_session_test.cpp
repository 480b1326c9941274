// How a host closes, frees and reopens connections: from the callbacks of any
// thread, several at once, and with data still queued behind a device that has
// stopped reading. Each session must reach the device on a connection of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PortlinkHost.h"
#include "Sanitizers.h"
#include "SessionDevice.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;

using pv::testing::kSanitized;

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i + i / 251);
  return bytes;
}

class PortlinkSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = UseTempDataFolder();
    id_ = "TCPCLIENT_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Socket buffers of the kernel's minimum: what a device does not read waits
    // in the library, not in the kernel.
    InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":false}})");
  }
  void TearDown() override {
    CloseConnection(id_);
    InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":true}})");
    std::filesystem::remove_all(data_dir_);
  }
  std::string Settings() const { return ConnectionJson(id_, device_.Port()).dump(); }
  void OpenUp(size_t links) {
    ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id_, device_.Port()))) << PortlinkLastError();
    RegMonitorEvent(id_.c_str(), {nullptr, nullptr});  // no hex records of megabytes
    SetBridgeOpened(id_, true);
    ASSERT_TRUE(device_.WaitFor([&](const auto& l) { return l.size() >= links; }));
    ASSERT_TRUE(rec_.WaitFor(Kind("connected"), links));
  }
  // Opens the connection again (after a Close with "Disconnect") and waits until
  // it is up as the device's `links`th connection.
  void OpenAgain(size_t links) {
    ASSERT_TRUE(Open(Settings().c_str())) << PortlinkLastError();
    ASSERT_TRUE(device_.WaitFor([&](const auto& l) { return l.size() >= links; }, 20s));
    ASSERT_TRUE(rec_.WaitFor(Kind("connected"), links, 20s));
  }
  // Writes `bytes` in blocks; false when the connection refused a block.
  bool WriteInBlocks(const Bytes& bytes) {
    constexpr size_t kBlock = 16 << 10;
    for (size_t at = 0; at < bytes.size(); at += kBlock) {
      const auto end = bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), at + kBlock));
      if (!WriteData(id_, Bytes(bytes.begin() + std::ptrdiff_t(at), end))) return false;
    }
    return true;
  }

  SessionDevice device_;
  Recorder rec_;
  std::string id_;
  std::filesystem::path data_dir_;
};

// ---- Free from callbacks

struct FreeOnRecord {
  std::string id;
  std::string event, type, message_part;  // the record that frees the connection
  std::atomic<int> frees{0};
  std::atomic<bool> freed{false};
  static bool Monitor(void* ctx, const char* json) {
    auto* self = static_cast<FreeOnRecord*>(ctx);
    const Json record = Json::parse(json);
    if (record["Event"] != self->event || record["Data"]["Type"] != self->type ||
        record["Data"]["Message"].get<std::string>().find(self->message_part) == std::string::npos)
      return true;
    ++self->frees;
    self->freed = CloseConnection(self->id);
    return true;
  }
};

// The send task's end notice frees the connection; the task goes on with its
// own end, on a connection that must still be there.
TEST_F(PortlinkSessions, FreeFromTheSendTasksEndNotice) {
  OpenUp(1);
  FreeOnRecord free_on_end{id_, "OnSocketWrite", "Thread", "退出"};
  RegMonitorEvent(id_.c_str(), {&FreeOnRecord::Monitor, &free_on_end});
  // More than the socket takes at once (the device reads nothing meanwhile, so
  // the write cannot send it all itself): the send task sends the rest, idles and ends.
  device_.PauseReading(true);
  ASSERT_TRUE(WriteData(id_, Pattern(256 << 10, 1)));
  device_.PauseReading(false);
  ASSERT_TRUE(WaitUntil([&] { return free_on_end.freed.load(); }, 15s));
  EXPECT_EQ(free_on_end.frees, 1);
  EXPECT_FALSE(Connected(id_.c_str()));
  EXPECT_TRUE(device_.WaitFor([](const auto& l) { return l.size() == 1 && l[0].ended; }));
}

// Two library threads free the connection from their callbacks at the same
// moment: neither waits for the other.
TEST_F(PortlinkSessions, TwoCallbacksFreeAtOnce) {
  struct Meeting {
    std::string id;
    std::atomic<int> inside{0};
    std::atomic<int> freed{0};
    void MeetAndFree() {
      ++inside;
      const auto deadline = Clock::now() + 10s;
      while (inside < 2 && Clock::now() < deadline) std::this_thread::yield();
      if (CloseConnection(id)) ++freed;
    }
    static bool Read(void* ctx, const uint8_t*, uint32_t, const char*) {
      static_cast<Meeting*>(ctx)->MeetAndFree();
      return true;
    }
    static bool Monitor(void* ctx, const char* json) {
      const Json record = Json::parse(json);
      if (record["Event"] == "OnSocketWrite" && record["Data"]["Type"] == "Thread" &&
          record["Data"]["Message"].get<std::string>().find("退出") != std::string::npos)
        static_cast<Meeting*>(ctx)->MeetAndFree();
      return true;
    }
  } meeting{id_};
  OpenUp(1);
  const Watchdog watchdog(30s, "two callbacks freeing at once");
  RegMonitorEvent(id_.c_str(), {&Meeting::Monitor, &meeting});
  RegReadEvent(id_.c_str(), {&Meeting::Read, &meeting});
  // The read callback comes first and waits inside for the send task's end
  // notice: in the other order the waiting monitor callback held the read back
  // (seen under load), and the two never met.
  device_.SendToAll(0x55);
  ASSERT_TRUE(WaitUntil([&] { return meeting.inside.load() == 1; }, 5s));
  device_.PauseReading(true);  // so that the write leaves a rest for the send task
  ASSERT_TRUE(WriteData(id_, Pattern(256 << 10, 2)));  // the send task runs, then ends
  device_.PauseReading(false);
  WaitUntil([&] { return meeting.freed >= 2; }, 25s);
  EXPECT_EQ(meeting.freed, 2);
  EXPECT_FALSE(Connected(id_.c_str()));
}

// ---- sessions at the device

// The last data of a session waits behind a device that stopped reading when the
// host closes and opens again at once: the new session's connection comes only
// after the old one has delivered it all and ended, and its writes never wait.
TEST_F(PortlinkSessions, ASessionOpenedAfterDisconnectWaitsForTheLastOnesData) {
  OpenUp(1);
  device_.PauseReading(true);
  const Bytes first = Pattern(256 << 10, 3);
  ASSERT_TRUE(WriteInBlocks(first));
  ASSERT_TRUE(CloseConnection(id_, "Disconnect"));
  ASSERT_TRUE(Open(Settings().c_str()));
  const Bytes second = Pattern(1000, 4);
  const auto start = Clock::now();
  EXPECT_TRUE(WriteData(id_, second));
  EXPECT_LT(Clock::now() - start, 5s);  // a wait for the device would last until it reads
  device_.PauseReading(false);
  ASSERT_TRUE(device_.WaitFor(
      [&](const auto& l) { return l.size() == 2 && l[1].received.size() == second.size(); }, 20s))
      << device_.Links().size();
  const auto links = device_.Links();
  EXPECT_EQ(device_.MostAtOnce(), 1u);
  EXPECT_TRUE(links[0].ended);
  EXPECT_EQ(links[0].received, first);
  EXPECT_EQ(links[1].received, second);
}

// A send under way when the session closes, to a device that takes nothing: the
// drain gives up and resets that connection, which ends the send without any
// failure of the connection the host has now; the next session connects and
// carries its own data. What the device did not get is on record.
TEST_F(PortlinkSessions, AGivenUpDrainIsNoFailureOfTheNextSession) {
  OpenUp(1);
  device_.PauseReading(true);
  const Bytes first = Pattern(1 << 20, 6);
  ASSERT_TRUE(WriteInBlocks(first));
  ASSERT_TRUE(CloseConnection(id_, "Disconnect"));
  ASSERT_TRUE(device_.WaitFor([](const auto& l) { return l[0].ended; }, 10s));
  ASSERT_TRUE(Open(Settings().c_str()));
  ASSERT_TRUE(device_.WaitFor([](const auto& l) { return l.size() == 2; }));
  ASSERT_TRUE(rec_.WaitFor(Kind("connected"), 2));
  device_.PauseReading(false);
  const Bytes second = Pattern(100, 7);
  ASSERT_TRUE(WriteData(id_, second));
  ASSERT_TRUE(device_.WaitFor([&](const auto& l) { return l[1].received == second && l[0].fd < 0; }));
  EXPECT_EQ(rec_.Count(Log("TBridgeTCPClient.Write", "Error")), 0u);
  EXPECT_EQ(device_.MostAtOnce(), 1u);
  ASSERT_TRUE(rec_.WaitFor(Log("TBridgeTCPClient.Write", "SocketLostData", "bytes were not sent")));
  const Bytes got = device_.Links()[0].received;
  EXPECT_TRUE(std::equal(got.begin(), got.end(), first.begin())) << "the device got other bytes";
  EXPECT_GE(got.size() + LostBytes(rec_.Events()), first.size()) << "bytes went missing without a record";
}

// A Free that bounds the delivery ("DrainTimeout"): what the session still has
// reaches a device that reads within the bound; from one that reads slowly or
// not at all, every byte it did not get by then is on record, and Free returns.
TEST_F(PortlinkSessions, AFreeWithADrainTimeoutDeliversOrRecordsEveryByte) {
  const struct Case {
    const char* what;
    size_t pace;  // SessionDevice::SetReadPace; SIZE_MAX: reads nothing
    int timeout_ms;
  } cases[] = {
      {"device reads", 0, 20000},
      {"device reads slowly", 16 << 10, 300},
      {"device reads nothing", SIZE_MAX, 300},
  };
  size_t link = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenUp(link + 1);
    device_.PauseReading(c.pace == SIZE_MAX);
    device_.SetReadPace(c.pace == SIZE_MAX ? 0 : c.pace);
    const Bytes data = Pattern(1 << 20, uint8_t(20 + link));
    ASSERT_TRUE(WriteInBlocks(data));
    const size_t lost_before = LostBytes(rec_.Events());
    ASSERT_TRUE(Close(Json{{"UniqueID", id_}, {"CloseType", "Free"}, {"DrainTimeout", c.timeout_ms}}.dump().c_str()));
    const size_t lost = LostBytes(rec_.Events()) - lost_before;
    device_.PauseReading(false);
    device_.SetReadPace(0);
    ASSERT_TRUE(device_.WaitFor([&](const auto& l) { return l.size() > link && l[link].fd < 0; }, 20s));
    const Bytes got = device_.Links()[link].received;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the device got other bytes";
    EXPECT_EQ(got.size() + lost, data.size()) << "received " << got.size() << ", on record " << lost;
    if (c.pace == 0) {
      EXPECT_EQ(lost, 0u);
    } else if (c.pace == SIZE_MAX) {
      EXPECT_GT(lost, 0u);
    }
    ++link;
  }
}

// A device that talks while its session ends (echoes what it reads, trickles,
// reports its lines) and reads slowly, so that much is still on its way when the
// session closes: the session's last data still reaches it whole, and the
// connection ends with a FIN.
TEST_F(PortlinkSessions, TheLastDataArrivesWhileTheDeviceTalks) {
  // The system's socket buffers, as the service runs: most of the data waits in
  // the kernel, where a reset would drop it.
  InitPortlinkParams("{}");
  device_.SetReadPace(64 << 10);
  const struct Case {
    const char* what;
    SessionDevice::Talk talk;
  } cases[] = {
      {"echo", SessionDevice::Talk::kEcho},
      {"trickle", SessionDevice::Talk::kTrickle},
      {"reports", SessionDevice::Talk::kReports},
  };
  size_t link = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (link == 0) {
      OpenUp(1);
    } else {
      OpenAgain(link + 1);
    }
    device_.SetTalk(c.talk);
    const Bytes last = Pattern(2 << 20, uint8_t(10 + link));
    ASSERT_TRUE(WriteInBlocks(last));
    ASSERT_TRUE(CloseConnection(id_, "Disconnect"));
    ASSERT_TRUE(device_.WaitFor([&](const auto& l) { return l[link].fd < 0; }, 30s));
    const auto links = device_.Links();
    EXPECT_EQ(links[link].received.size(), last.size());
    EXPECT_TRUE(links[link].received == last);
    EXPECT_FALSE(links[link].reset);
    device_.SetTalk(SessionDevice::Talk::kSilent);
    ++link;
  }
  EXPECT_EQ(LostBytes(rec_.Events()), 0u);
  EXPECT_EQ(device_.MostAtOnce(), 1u);
}

// A session that closes before its connection came up (the one before it still
// drains to a slow device) keeps its place: its data goes out on a connection of
// its own, after the one before and before the next. A device that refuses that
// connection costs its bytes, on record.
TEST_F(PortlinkSessions, ASessionClosedBeforeItConnectedKeepsItsPlace) {
  const struct Case {
    const char* what;
    bool refuse;
  } cases[] = {{"the device takes its connection", false}, {"the device refuses it", true}};
  size_t connected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t base = device_.Links().size();
    ASSERT_TRUE(OpenWith(rec_, ConnectionJson(id_, device_.Port()))) << PortlinkLastError();
    RegMonitorEvent(id_.c_str(), {nullptr, nullptr});
    SetBridgeOpened(id_, true);
    // The connected event of the case before may come after its count was
    // taken: the device's own count of connections says this one is up.
    ASSERT_TRUE(rec_.WaitFor(Kind("connected"), ++connected));
    ASSERT_TRUE(device_.WaitFor([&](const auto& l) { return l.size() > base; }, 20s));
    device_.PauseReading(true);
    const Bytes a = Pattern(256 << 10, 20);
    ASSERT_TRUE(WriteInBlocks(a));
    ASSERT_TRUE(CloseConnection(id_, "Disconnect"));  // its drain waits for the device
    ASSERT_TRUE(Open(Settings().c_str()));
    const Bytes b = Pattern(22, 21);
    ASSERT_TRUE(WriteData(id_, b));
    ASSERT_TRUE(CloseConnection(id_, "Disconnect"));  // before its connection came up
    ASSERT_TRUE(Open(Settings().c_str()));
    const Bytes next = Pattern(100, 22);
    ASSERT_TRUE(WriteData(id_, next));
    if (c.refuse) device_.Refuse();
    device_.PauseReading(false);
    if (c.refuse) {
      ASSERT_TRUE(rec_.WaitFor(Log("TBridgeTCPClient.Write", "SocketLostData", "22 bytes were not sent"), 1, 20s));
      device_.Listen();
    }
    const size_t next_link = base + (c.refuse ? 1 : 2);
    ASSERT_TRUE(device_.WaitFor(
        [&](const auto& l) { return l.size() > next_link && l[next_link].received == next; }, 20s))
        << device_.Links().size() - base << " connections";
    const auto links = device_.Links();
    EXPECT_EQ(links.size(), next_link + 1);
    EXPECT_TRUE(links[base].received == a);
    if (!c.refuse) {
      EXPECT_EQ(links[base + 1].received, b);
      EXPECT_TRUE(links[base + 1].ended);
    }
    EXPECT_EQ(device_.MostAtOnce(), 1u);
    connected = rec_.Count(Kind("connected"));
    ASSERT_TRUE(CloseConnection(id_));
  }
  EXPECT_EQ(LostBytes(rec_.Events()), 22u);
}

// Sessions opened, written and closed faster than their connections end: each
// reaches the device whole, on a connection of its own, in the order written. (A
// connect that a Close abandons may leave a connection that carried nothing.)
TEST_F(PortlinkSessions, SessionsFasterThanTheirDrainsArriveInOrder) {
  OpenUp(1);
  constexpr size_t kSessions = 40;
  std::vector<Bytes> written;
  for (size_t i = 0; i < kSessions; ++i) {
    if (i > 0) {
      ASSERT_TRUE(Open(Settings().c_str()));
    }
    written.push_back(Pattern(1000, uint8_t(i)));
    ASSERT_TRUE(WriteData(id_, written.back()));
    ASSERT_TRUE(CloseConnection(id_, "Disconnect"));
    // Now and then a pause of the length of one acknowledgement look.
    if (i % 3 == 0) std::this_thread::sleep_for(5ms);
  }
  const auto carried = [](const std::vector<SessionDevice::Link>& links) {
    std::vector<Bytes> bytes;
    for (const auto& link : links)
      if (!link.received.empty()) bytes.push_back(link.received);
    return bytes;
  };
  ASSERT_TRUE(device_.WaitFor(
      [&](const auto& l) {
        return carried(l).size() >= kSessions &&
               std::all_of(l.begin(), l.end(), [](const auto& x) { return x.fd < 0; });
      },
      30s))
      << carried(device_.Links()).size() << " connections carried bytes";
  EXPECT_EQ(carried(device_.Links()), written);
  EXPECT_EQ(device_.MostAtOnce(), 1u);
  EXPECT_EQ(LostBytes(rec_.Events()), 0u);
}

// A device that reads nothing, and a host that writes until refused, closes and
// opens again, over and over: one connection at the device at a time, and the
// library's memory and descriptors stay bounded.
TEST_F(PortlinkSessions, CloseAndOpenAgainstADeviceThatReadsNothingStaysBounded) {
  OpenUp(1);
  device_.PauseReading(true);
  const size_t descriptors = OpenDescriptors();
  const size_t resident = ResidentBytes();
  const Bytes block = Pattern(64 << 10, 5);
  // A few seconds and at least a few cycles, however slowly a loaded machine goes.
  const auto end = Clock::now() + (kSanitized ? 2s : 3s);
  const auto give_up = end + 60s;
  int cycles = 0;
  for (; (Clock::now() < end || cycles < 4) && Clock::now() < give_up; ++cycles) {
    for (int i = 0; i < 200 && WriteData(id_, block); ++i) {
    }
    ASSERT_TRUE(CloseConnection(id_, "Disconnect"));
    ASSERT_TRUE(Open(Settings().c_str()));
  }
  EXPECT_GT(cycles, 3);
  EXPECT_LE(device_.MostAtOnce(), 1u);
  EXPECT_LE(OpenDescriptors(), descriptors + 4);
  // The library holds at most 8 MiB of queued data here (a session's and the
  // drained one's); the allocator's own keeping stays well below this bound.
  if (!kSanitized) {
    EXPECT_LT(ResidentBytes(), resident + (96u << 20));
  }
  // Freed, nothing of it stays at the device.
  ASSERT_TRUE(CloseConnection(id_));
  EXPECT_TRUE(device_.WaitFor([](const auto& l) {
    return std::all_of(l.begin(), l.end(), [](const auto& link) { return link.ended; });
  }));
}

}  // namespace
}  // namespace pv::test
