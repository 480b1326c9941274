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
// carries its own data.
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
  ASSERT_TRUE(device_.WaitFor([&](const auto& l) { return l[1].received == second; }));
  EXPECT_EQ(rec_.Count(Log("TBridgeTCPClient.Write", "Error")), 0u);
  EXPECT_EQ(device_.MostAtOnce(), 1u);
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
  const auto end = Clock::now() + (kSanitized ? 2s : 3s);
  int cycles = 0;
  for (; Clock::now() < end; ++cycles) {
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
