// A host at random: threads that write, close, open and free one connection,
// callbacks of every kind that close or free it, and a device that stops
// reading, resumes and resets. Whatever the order, no call crashes or hangs, no
// thread or descriptor is left behind, and the device gets each session's
// bytes on that session's own connections, in order, before the next session's.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "PortlinkHost.h"
#include "Sanitizers.h"
#include "SessionDevice.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunFor = pv::testing::kSanitized ? 5s : 8s;

// A written chunk: magic, session label, global sequence number, payload length,
// then a payload that depends on the sequence number.
constexpr uint8_t kMagic[2] = {0xC5, 0x3A};
constexpr size_t kHeader = 12;

Bytes MakeChunk(uint32_t label, uint32_t seq, size_t payload) {
  Bytes chunk(kHeader + payload);
  chunk[0] = kMagic[0];
  chunk[1] = kMagic[1];
  for (int i = 0; i < 4; ++i) {
    chunk[2 + i] = uint8_t(label >> (8 * i));
    chunk[6 + i] = uint8_t(seq >> (8 * i));
  }
  chunk[10] = uint8_t(payload);
  chunk[11] = uint8_t(payload >> 8);
  for (size_t i = 0; i < payload; ++i) chunk[kHeader + i] = uint8_t(seq + i);
  return chunk;
}

struct Parsed {
  uint32_t label, seq;
};

// The chunks of one connection; only its last may be cut short (its connection
// ended during it). Empty with `error` set when the bytes are no such chunks.
std::vector<Parsed> ParseLink(const Bytes& bytes, std::string& error) {
  std::vector<Parsed> chunks;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    auto byte = [&](size_t i) -> uint32_t { return bytes[at + i]; };
    if (byte(0) != kMagic[0] || (left > 1 && byte(1) != kMagic[1])) {
      error = "no chunk at byte " + std::to_string(at);
      return {};
    }
    if (left < kHeader) return chunks;  // cut short
    const uint32_t label = byte(2) | byte(3) << 8 | byte(4) << 16 | byte(5) << 24;
    const uint32_t seq = byte(6) | byte(7) << 8 | byte(8) << 16 | byte(9) << 24;
    const size_t payload = byte(10) | byte(11) << 8;
    for (size_t i = 0; i < payload && kHeader + i < left; ++i) {
      if (bytes[at + kHeader + i] != uint8_t(seq + i)) {
        error = "payload of chunk " + std::to_string(seq) + " differs";
        return {};
      }
    }
    chunks.push_back({label, seq});
    at += kHeader + payload;
  }
  return chunks;
}

// The host. Its own threads change the session (Close) only under `mutex`, and so
// do callbacks that disconnect, which only try it: every write is labelled with
// the session it goes to. A callback never waits for the host's threads.
class RandomHost {
 public:
  RandomHost(std::string id, int port) : id_(std::move(id)), port_(port) {}

  void OpenAndRegister() {
    std::lock_guard lock(mutex_);
    const auto arg = ConnectionJson(id_, port_).dump();
    OpenExt(arg.c_str(), {&RandomHost::RegisterAll, this});
    SetBridgeOpened(id_, true);
  }
  void CloseSession(bool free) {
    std::lock_guard lock(mutex_);
    ++label_;
    CloseConnection(id_, free ? "Free" : "Disconnect");
  }
  void Write(size_t payload) {
    std::lock_guard lock(mutex_);
    const Bytes chunk = MakeChunk(label_, seq_, payload);
    if (WriteData(id_, chunk)) ++seq_;  // a refused chunk is never seen
  }
  int callback_closes() const { return callback_closes_; }

 private:
  static void RegisterAll(void* ctx) {
    auto* self = static_cast<RandomHost*>(ctx);
    const char* id = self->id_.c_str();
    RegReadEvent(id, {&RandomHost::OnRead, self});
    RegMonitorEvent(id, {&RandomHost::OnMonitor, self});
    RegTrapEvent(id, {&RandomHost::OnRecord, self});
    RegLogEvent(id, {&RandomHost::OnRecord, self});
    RegConnectedEvent(id, {&RandomHost::OnSocket, self});
    RegDisconnectedEvent(id, {&RandomHost::OnSocket, self});
  }
  // Closes or frees the connection from inside a callback, with probability `p`;
  // joins a free that a callback on another thread is about to make.
  void MaybeClose(double p) {
    thread_local std::mt19937 rng{std::random_device{}()};
    thread_local bool freeing = false;
    if (freeing) return;
    if (freeing_ == 0 && std::uniform_real_distribution<>(0, 1)(rng) >= p) return;
    ++callback_closes_;
    if (freeing_ > 0 || rng() % 2) {
      // A free needs no new label: the connection's sessions end with it, and
      // writes find no connection until the next OpenExt.
      freeing = true;
      ++freeing_;
      const auto until = Clock::now() + 300ms;  // for a second callback to free at once
      while (freeing_ < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
      CloseConnection(id_, "Free");
      --freeing_;
      freeing = false;
      return;
    }
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return;
    ++label_;
    CloseConnection(id_, "Disconnect");
  }
  static bool OnRead(void* ctx, const uint8_t*, uint32_t, const char*) {
    static_cast<RandomHost*>(ctx)->MaybeClose(0.05);
    return true;
  }
  static bool OnMonitor(void* ctx, const char* json) {
    // The end notices of the tasks are few: they close often. Data records are many.
    const std::string_view text(json);
    const bool end_notice = text.find("\"Type\":\"Thread\"") != std::string_view::npos &&
                            text.find("退出") != std::string_view::npos;
    static_cast<RandomHost*>(ctx)->MaybeClose(end_notice ? 0.6 : 0.002);
    return true;
  }
  static bool OnRecord(void* ctx, const char*) {
    static_cast<RandomHost*>(ctx)->MaybeClose(0.02);
    return true;
  }
  static void OnSocket(void* ctx, const char*) { static_cast<RandomHost*>(ctx)->MaybeClose(0.1); }

  const std::string id_;
  const int port_;
  std::recursive_mutex mutex_;
  uint32_t label_ = 0;  // the session writes go to
  uint32_t seq_ = 0;
  std::atomic<int> callback_closes_{0};
  std::atomic<int> freeing_{0};  // callbacks in a free
};

TEST(PortlinkLifecycle, RandomHostAndDevice) {
  const auto data_dir = UseTempDataFolder();
  // Small socket buffers: closes find data waiting in the library.
  InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":false}})");
  SessionDevice device;
  const size_t threads_before = CountEntries("/proc/self/task");
  const size_t descriptors_before = OpenDescriptors();
  RandomHost host("TCPCLIENT_RANDOM", device.Port());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::atomic<bool> running{true};
  std::atomic<size_t> most_descriptors{0};
  auto loop = [&](unsigned salt, auto step) {
    return std::thread([&, salt, step]() mutable {
      std::mt19937 rng(seed + salt);
      while (running) step(rng);
    });
  };
  auto pause = [&](std::mt19937& rng, int from_ms, int to_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<>(from_ms, to_ms)(rng));
    while (running && Clock::now() < until) std::this_thread::sleep_for(5ms);
  };
  host.OpenAndRegister();
  std::vector<std::thread> threads;
  // Bursts of writes with short rests, and now and then (first after the first
  // burst) a rest long enough for the send task to end.
  threads.push_back(loop(1, [&, bursts = 0](std::mt19937& rng) mutable {
    const auto burst_end = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<>(300, 1200)(rng));
    while (running && Clock::now() < burst_end) {
      host.Write(std::uniform_int_distribution<size_t>(0, 8000)(rng));
      if (rng() % 8 == 0) std::this_thread::sleep_for(1ms);
    }
    if (bursts++ == 0 || rng() % 4 == 0)
      pause(rng, 3200, 3600);
    else
      pause(rng, 20, 300);
  }));
  threads.push_back(loop(2, [&](std::mt19937& rng) {
    pause(rng, 30, 500);
    host.OpenAndRegister();
  }));
  threads.push_back(loop(3, [&](std::mt19937& rng) {
    pause(rng, 200, 1200);
    const bool free = rng() % 5 == 0;
    host.CloseSession(free);
    // As the service does when an application closes and reopens its port.
    if (!free && rng() % 2) host.OpenAndRegister();
  }));
  // The device: stops reading and resumes, resets, and sends a byte now and then.
  threads.push_back(loop(4, [&](std::mt19937& rng) {
    pause(rng, 20, 300);
    const int what = int(rng() % 30);
    if (what < 6) device.PauseReading(what < 4);
    if (what == 6) device.ResetAll();
    if (what > 6) device.SendToAll(uint8_t(rng()));
    size_t now = OpenDescriptors(), most = most_descriptors;
    while (now > most && !most_descriptors.compare_exchange_weak(most, now)) {
    }
  }));
  std::this_thread::sleep_for(kRunFor);
  {
    // A hang anywhere leaves a thread in a call that never returns.
    const Watchdog watchdog(30s, "a host or callback call did not return (seed " + std::to_string(seed) + ")");
    running = false;
    for (auto& t : threads) t.join();
    host.CloseSession(true);
  }
  device.PauseReading(false);
  ASSERT_TRUE(device.WaitFor([](const auto& links) {
    return std::all_of(links.begin(), links.end(), [](const auto& link) { return link.ended && link.fd < 0; });
  })) << "a connection outlived the Free";

  // No thread of the library is left, and no descriptor.
  WaitUntil([&] { return CountEntries("/proc/self/task") <= threads_before; }, 10s);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
  EXPECT_LE(OpenDescriptors(), descriptors_before + 2);
  EXPECT_LE(most_descriptors.load(), descriptors_before + 24);

  // Each connection carries one session's chunks in order, and the connections
  // follow one another: never two at once, sessions and chunks in write order.
  EXPECT_LE(device.MostAtOnce(), 1u);
  const auto links = device.Links();
  std::optional<Parsed> last;
  size_t chunks = 0;
  for (size_t i = 0; i < links.size(); ++i) {
    std::string error;
    const auto parsed = ParseLink(links[i].received, error);
    ASSERT_TRUE(error.empty()) << "connection " << i << ": " << error;
    for (const Parsed& chunk : parsed) {
      EXPECT_EQ(chunk.label, parsed.front().label) << "connection " << i << " carries two sessions";
      if (last) {
        EXPECT_GE(chunk.label, last->label) << "connection " << i << ": a session after the next one";
        EXPECT_GT(chunk.seq, last->seq) << "connection " << i << ": chunks out of order";
      }
      last = chunk;
    }
    chunks += parsed.size();
  }
  EXPECT_GT(links.size(), 1u);
  EXPECT_GT(chunks, 10u);
  EXPECT_GT(host.callback_closes(), 0);
  InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":true}})");
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace pv::test
