// A host at random: threads that write data and commands, close, open and free
// one connection, sessions that close before their connection is up, callbacks
// of every kind that close or free it; and a device that stops reading, resumes,
// resets, and talks while sessions end (echoes, trickles, reports). Whatever the
// order, no call crashes or hangs, no thread or descriptor is left behind, and
// the device gets each session's bytes on that session's own connections, in
// order, before the next session's. Where the device does not fail and nothing
// is freed, every accepted byte reaches it or is counted in a loss record, and
// commands go out after a connect with no data written.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "PortlinkHost.h"
#include "Sanitizers.h"
#include "SessionDevice.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunFor = pv::testing::kSanitized ? 5s : 8s;

// A written chunk: magic, session label, global sequence number, payload length,
// then a payload that depends on the sequence number. A command: its own magic,
// its number and two filler bytes.
constexpr uint8_t kMagic[2] = {0xC5, 0x3A};
constexpr size_t kHeader = 12;
constexpr uint8_t kCommandMagic[2] = {0xC6, 0x3B};
constexpr size_t kCommandSize = 8;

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

Bytes MakeCommand(uint32_t number) {
  Bytes command(kCommandSize, 0xCC);
  command[0] = kCommandMagic[0];
  command[1] = kCommandMagic[1];
  for (int i = 0; i < 4; ++i) command[2 + i] = uint8_t(number >> (8 * i));
  return command;
}

struct Parsed {
  uint32_t label, seq;
  size_t bytes;  // as received: fewer than written when cut short
};

struct ParsedLink {
  std::vector<Parsed> chunks;
  std::vector<uint32_t> commands;
};

// The chunks and commands of one connection; only its last chunk may be cut
// short (its connection ended during it). `error` is set when the bytes are no
// such chunks.
ParsedLink ParseLink(const Bytes& bytes, std::string& error) {
  ParsedLink link;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    auto byte = [&](size_t i) -> uint32_t { return bytes[at + i]; };
    auto u32 = [&](size_t i) { return byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24; };
    if (byte(0) == kCommandMagic[0] && (left < 2 || byte(1) == kCommandMagic[1])) {
      if (left < kCommandSize) return link;  // cut short
      link.commands.push_back(u32(2));
      at += kCommandSize;
      continue;
    }
    if (byte(0) != kMagic[0] || (left > 1 && byte(1) != kMagic[1])) {
      error = "no chunk at byte " + std::to_string(at);
      return {};
    }
    if (left < kHeader) {
      link.chunks.push_back({~0u, ~0u, left});  // cut short before its label
      return link;
    }
    const uint32_t label = u32(2), seq = u32(6);
    const size_t payload = byte(10) | byte(11) << 8;
    for (size_t i = 0; i < payload && kHeader + i < left; ++i) {
      if (bytes[at + kHeader + i] != uint8_t(seq + i)) {
        error = "payload of chunk " + std::to_string(seq) + " differs";
        return {};
      }
    }
    link.chunks.push_back({label, seq, std::min(left, kHeader + payload)});
    at += kHeader + payload;
  }
  return link;
}

// How the host may end sessions from inside its callbacks.
struct HostRules {
  bool frees;          // callbacks may free the connection, not only disconnect
  double read_closes;  // chance that a read callback closes
};

// The host. Its own threads change the session (Close) only under `mutex`, and so
// do callbacks that disconnect, which only try it: every write is labelled with
// the session it goes to. A callback never waits for the host's threads. It notes
// what the library accepted and the loss records it got.
class RandomHost {
 public:
  RandomHost(std::string id, int port, HostRules rules) : id_(std::move(id)), port_(port), rules_(rules) {}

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
    // A callback on this thread may close the session during the call, after the
    // chunk was taken.
    const uint32_t label = label_;
    const Bytes chunk = MakeChunk(label, seq_, payload);
    if (!WriteData(id_, chunk)) return;  // a refused chunk is never seen
    accepted_[label].push_back({label, seq_, chunk.size()});
    ++seq_;
  }
  // A command; returns its number (none when the id was unknown).
  std::optional<uint32_t> Command() {
    std::lock_guard lock(mutex_);
    const Bytes command = MakeCommand(command_);
    if (!WriteCommand(id_.c_str(), command.data(), uint32_t(command.size()))) return std::nullopt;
    return command_++;
  }
  // A session that writes (a command first, when asked) and closes at once:
  // before its connection is up when the one before still drains.
  void ShortSession(size_t payload, bool command) {
    std::lock_guard lock(mutex_);
    OpenAndRegister();
    if (command) Command();
    Write(payload);
    CloseSession(false);
  }
  // From now on callbacks close nothing.
  void StopClosingFromCallbacks() { closing_ = false; }
  // Callbacks that close the connection themselves are not waited for by a
  // Free; the host outlives them.
  bool CallbacksClosing() const { return closing_now_ > 0; }
  int callback_closes() const { return callback_closes_; }
  std::map<uint32_t, std::vector<Parsed>> Accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  uint32_t Commands() {
    std::lock_guard lock(mutex_);
    return command_;
  }
  size_t LostBytes() const {
    std::lock_guard lock(records_mutex_);
    return lost_bytes_;
  }
  std::vector<std::string> LossReasons() const {
    std::lock_guard lock(records_mutex_);
    return loss_reasons_;
  }

 private:
  static void RegisterAll(void* ctx) {
    auto* self = static_cast<RandomHost*>(ctx);
    const char* id = self->id_.c_str();
    RegReadEvent(id, {&RandomHost::OnRead, self});
    RegMonitorEvent(id, {&RandomHost::OnMonitor, self});
    RegTrapEvent(id, {&RandomHost::OnRecord, self});
    RegLogEvent(id, {&RandomHost::OnLog, self});
    RegConnectedEvent(id, {&RandomHost::OnSocket, self});
    RegDisconnectedEvent(id, {&RandomHost::OnSocket, self});
  }
  // Closes or frees the connection from inside a callback, with probability `p`;
  // joins a free that a callback on another thread is about to make.
  void MaybeClose(double p) {
    thread_local std::mt19937 rng{std::random_device{}()};
    thread_local bool freeing = false;
    if (freeing || !closing_) return;
    if (freeing_ == 0 && std::uniform_real_distribution<>(0, 1)(rng) >= p) return;
    struct Busy {
      std::atomic<int>& count;
      explicit Busy(std::atomic<int>& n) : count(n) { ++count; }
      ~Busy() { --count; }
    } busy(closing_now_);
    ++callback_closes_;
    if (rules_.frees && (freeing_ > 0 || rng() % 2)) {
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
    auto* self = static_cast<RandomHost*>(ctx);
    self->MaybeClose(self->rules_.read_closes);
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
  static bool OnLog(void* ctx, const char* json) {
    auto* self = static_cast<RandomHost*>(ctx);
    if (std::string_view(json).find("\"SocketLostData\"") != std::string_view::npos) {
      const Json record = Json::parse(json);
      const std::string message = record["Data"]["Message"];
      std::lock_guard lock(self->records_mutex_);
      self->lost_bytes_ += std::stoul(message);
      self->loss_reasons_.push_back(message);
    }
    return OnRecord(ctx, json);
  }
  static bool OnRecord(void* ctx, const char*) {
    static_cast<RandomHost*>(ctx)->MaybeClose(0.02);
    return true;
  }
  static void OnSocket(void* ctx, const char*) { static_cast<RandomHost*>(ctx)->MaybeClose(0.1); }

  const std::string id_;
  const int port_;
  const HostRules rules_;
  std::recursive_mutex mutex_;
  uint32_t label_ = 0;  // the session writes go to
  uint32_t seq_ = 0;
  uint32_t command_ = 0;
  std::map<uint32_t, std::vector<Parsed>> accepted_;  // by label
  std::atomic<int> callback_closes_{0};
  std::atomic<int> freeing_{0};  // callbacks in a free
  std::atomic<bool> closing_{true};
  std::atomic<int> closing_now_{0};  // callbacks in a Close of their own
  mutable std::mutex records_mutex_;
  size_t lost_bytes_ = 0;
  std::vector<std::string> loss_reasons_;
};

// What the device got, taken apart by session.
struct Delivery {
  std::string error;                                 // bytes that are no chunks
  std::map<uint32_t, std::vector<Parsed>> by_label;  // in arrival order
  std::set<uint32_t> reset;                          // sessions whose connection was reset
  std::vector<uint32_t> commands;                    // in arrival order
  std::vector<std::string> order_faults;             // sessions or chunks out of order
};

Delivery Deliveries(const std::vector<SessionDevice::Link>& links) {
  Delivery d;
  std::optional<Parsed> last;
  for (size_t i = 0; i < links.size(); ++i) {
    const ParsedLink parsed = ParseLink(links[i].received, d.error);
    if (!d.error.empty()) {
      d.error = "connection " + std::to_string(i) + ": " + d.error;
      return d;
    }
    d.commands.insert(d.commands.end(), parsed.commands.begin(), parsed.commands.end());
    for (const Parsed& chunk : parsed.chunks) {
      if (chunk.label == ~0u) continue;  // a header cut short
      if (chunk.label != parsed.chunks.front().label)
        d.order_faults.push_back("connection " + std::to_string(i) + " carries two sessions");
      if (last && chunk.label < last->label)
        d.order_faults.push_back("connection " + std::to_string(i) + ": a session after the next one");
      if (last && chunk.seq <= last->seq)
        d.order_faults.push_back("connection " + std::to_string(i) + ": chunks out of order");
      last = chunk;
      d.by_label[chunk.label].push_back(chunk);
      if (links[i].reset) d.reset.insert(chunk.label);
    }
  }
  return d;
}

// The threads of a random run: `steps` each loop until `running` ends.
class Loops {
 public:
  Loops(unsigned seed, std::atomic<bool>& running) : seed_(seed), running_(running) {}
  ~Loops() { Join(); }
  template <typename Step>
  void Add(unsigned salt, Step step) {
    threads_.emplace_back([this, salt, step]() mutable {
      std::mt19937 rng(seed_ + salt);
      while (running_) step(rng);
    });
  }
  bool Running() const { return running_; }
  // Waits a random time in [from_ms, to_ms] unless the run ends first.
  void Pause(std::mt19937& rng, int from_ms, int to_ms) const {
    const auto until = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<>(from_ms, to_ms)(rng));
    while (running_ && Clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  const unsigned seed_;
  std::atomic<bool>& running_;
  std::vector<std::thread> threads_;
};

// The host's threads common to both runs: bursts of writes with short rests
// (now and then, first after the first burst, a rest long enough for the send
// task to end), commands, sessions that close and open again, and short sessions
// that close before their connection is up.
void AddHostLoops(Loops& loops, RandomHost& host, bool frees) {
  loops.Add(1, [&, bursts = 0](std::mt19937& rng) mutable {
    const auto burst_end = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<>(300, 1200)(rng));
    while (loops.Running() && Clock::now() < burst_end) {
      host.Write(std::uniform_int_distribution<size_t>(0, 8000)(rng));
      if (rng() % 8 == 0) std::this_thread::sleep_for(1ms);
    }
    if (bursts++ == 0 || rng() % 4 == 0)
      loops.Pause(rng, 3200, 3600);
    else
      loops.Pause(rng, 20, 300);
  });
  loops.Add(2, [&](std::mt19937& rng) {
    loops.Pause(rng, 30, 500);
    host.OpenAndRegister();
    if (rng() % 3 == 0) host.Command();
  });
  loops.Add(3, [&, frees](std::mt19937& rng) {
    loops.Pause(rng, 200, 1200);
    const bool free = frees && rng() % 5 == 0;
    host.CloseSession(free);
    // As the service does when an application closes and reopens its port.
    if (!free && rng() % 2) host.OpenAndRegister();
  });
  loops.Add(5, [&](std::mt19937& rng) {
    loops.Pause(rng, 100, 900);
    for (int i = int(rng() % 3); i >= 0; --i)
      host.ShortSession(std::uniform_int_distribution<size_t>(0, 2000)(rng), rng() % 4 == 0);
  });
}

SessionDevice::Talk AnyTalk(std::mt19937& rng) { return SessionDevice::Talk(rng() % 4); }

class PortlinkLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = UseTempDataFolder();
    // Small socket buffers: closes find data waiting in the library.
    InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":false}})");
    threads_before_ = CountEntries("/proc/self/task");
    descriptors_before_ = OpenDescriptors();
  }
  void TearDown() override {
    InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":true}})");
    std::filesystem::remove_all(data_dir_);
  }
  // After the last Free: no connection of the library is left at the device, nor
  // a thread or descriptor of it in the process.
  void ExpectNothingLeft() {
    device_.PauseReading(false);
    ASSERT_TRUE(device_.WaitFor([](const auto& links) {
      return std::all_of(links.begin(), links.end(), [](const auto& link) { return link.ended && link.fd < 0; });
    })) << "a connection outlived the Free";
    WaitUntil([&] { return CountEntries("/proc/self/task") <= threads_before_; }, 10s);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads_before_);
    EXPECT_LE(OpenDescriptors(), descriptors_before_ + 2);
  }

  SessionDevice device_;
  std::filesystem::path data_dir_;
  size_t threads_before_ = 0, descriptors_before_ = 0;
  const unsigned seed_ = std::random_device{}();
};

TEST_F(PortlinkLifecycle, RandomHostAndDevice) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  RandomHost host("TCPCLIENT_RANDOM", device_.Port(), {.frees = true, .read_closes = 0.01});
  std::atomic<bool> running{true};
  std::atomic<size_t> most_descriptors{0};
  host.OpenAndRegister();
  {
    Loops loops(seed_, running);
    AddHostLoops(loops, host, /*frees=*/true);
    // The device: stops reading and resumes, resets, sends a byte now and then,
    // and changes how it talks.
    loops.Add(4, [&](std::mt19937& rng) {
      loops.Pause(rng, 20, 300);
      const int what = int(rng() % 30);
      if (what < 6) device_.PauseReading(what < 4);
      if (what == 6) device_.ResetAll();
      if (what > 6 && what < 26) device_.SendToAll(uint8_t(rng()));
      if (what >= 26) device_.SetTalk(AnyTalk(rng));
      size_t now = OpenDescriptors(), most = most_descriptors;
      while (now > most && !most_descriptors.compare_exchange_weak(most, now)) {
      }
    });
    std::this_thread::sleep_for(kRunFor);
    // A hang anywhere leaves a thread in a call that never returns.
    const Watchdog watchdog(30s, "a host or callback call did not return (seed " + std::to_string(seed_) + ")");
    running = false;
    loops.Join();
    host.CloseSession(true);
    ASSERT_TRUE(WaitUntil([&] { return !host.CallbacksClosing(); }));
  }
  ExpectNothingLeft();
  // Each end of a connection is a descriptor of this process; a few connections
  // may linger while their device reads the last bytes.
  EXPECT_LE(most_descriptors.load(), descriptors_before_ + 40);

  // Each connection carries one session's chunks in order, and the connections
  // follow one another: never two at once, sessions and chunks in write order.
  // Commands arrive once each, in the order written.
  EXPECT_LE(device_.MostAtOnce(), 1u);
  const auto links = device_.Links();
  const Delivery d = Deliveries(links);
  ASSERT_TRUE(d.error.empty()) << d.error;
  EXPECT_TRUE(d.order_faults.empty()) << d.order_faults.front();
  EXPECT_EQ(std::adjacent_find(d.commands.begin(), d.commands.end(), std::greater_equal<>()), d.commands.end())
      << "commands repeated or out of order";
  size_t chunks = 0;
  for (const auto& [label, got] : d.by_label) chunks += got.size();
  EXPECT_GT(links.size(), 1u);
  // Some got through: a device that pauses its reading at random, on a loaded
  // machine under a sanitizer, may take only a few.
  EXPECT_GT(chunks, 0u);
  EXPECT_GT(host.callback_closes(), 0);
}

// No device failure and no Free: every byte the library accepted reaches the
// device, in order, each session's on its own connection, or is counted in a
// loss record (only a device that takes nothing for the stall limit costs
// bytes). Commands all arrive, and one queued after a connect with no data
// written goes out too.
TEST_F(PortlinkLifecycle, EveryAcceptedByteArrivesOrIsOnRecord) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  // The system's socket buffers, as the service runs: a device that echoes
  // through the kernel's smallest receive buffer gets its bytes out only at the
  // pace of zero-window probes.
  InitPortlinkParams("{}");
  const std::string id = "TCPCLIENT_ACCOUNTED";
  RandomHost host(id, device_.Port(), {.frees = false, .read_closes = 0.001});
  std::atomic<bool> running{true};
  host.OpenAndRegister();
  {
    Loops loops(seed_, running);
    AddHostLoops(loops, host, /*frees=*/false);
    // The device stops reading for moments well below the stall limit, and
    // changes how it talks.
    loops.Add(4, [&](std::mt19937& rng) {
      loops.Pause(rng, 20, 300);
      const int what = int(rng() % 10);
      if (what < 3) {
        device_.PauseReading(true);
        loops.Pause(rng, 20, 300);
        device_.PauseReading(false);
      }
      if (what >= 7) device_.SetTalk(AnyTalk(rng));
    });
    std::this_thread::sleep_for(kRunFor);
    const Watchdog watchdog(30s, "a host or callback call did not return (seed " + std::to_string(seed_) + ")");
    running = false;
    loops.Join();
  }
  host.StopClosingFromCallbacks();
  device_.PauseReading(false);
  device_.SetTalk(SessionDevice::Talk::kTrickle);

  // A command queued before a connect, and no data behind it, goes out once the
  // connection is up.
  host.CloseSession(false);
  const auto last_command = host.Command();
  ASSERT_TRUE(last_command);
  host.OpenAndRegister();
  const auto last_command_arrived = [&] {
    const Delivery d = Deliveries(device_.Links());
    return std::find(d.commands.begin(), d.commands.end(), *last_command) != d.commands.end();
  };
  EXPECT_TRUE(WaitUntil(last_command_arrived, 20s)) << "a command with no data behind it stayed queued";
  host.CloseSession(false);

  // Every accepted byte reaches the device or is on record.
  const auto accepted = host.Accepted();
  const size_t commands = host.Commands();
  // A connection reset after the device stalled costs what the device had taken
  // and not read yet; only the device knows that much. Once a stall is on
  // record, sessions whose connection was reset are left out of the count.
  auto missing = [&] {
    const Delivery d = Deliveries(device_.Links());
    const bool stalled = !host.LossReasons().empty();
    size_t all = commands * kCommandSize, got = d.commands.size() * kCommandSize;
    for (const auto& [label, chunks] : accepted) {
      if (stalled && d.reset.contains(label)) continue;
      for (const Parsed& chunk : chunks) all += chunk.bytes;
      if (const auto it = d.by_label.find(label); it != d.by_label.end())
        for (const Parsed& chunk : it->second) got += chunk.bytes;
    }
    return got + host.LostBytes() >= all ? 0 : all - got - host.LostBytes();
  };
  EXPECT_TRUE(WaitUntil([&] { return missing() == 0; }, 30s)) << missing() << " bytes neither arrived nor on record";
  CloseConnection(id);
  ASSERT_TRUE(WaitUntil([&] { return !host.CallbacksClosing(); }));
  ExpectNothingLeft();

  EXPECT_LE(device_.MostAtOnce(), 1u);
  const Delivery d = Deliveries(device_.Links());
  ASSERT_TRUE(d.error.empty()) << d.error;
  EXPECT_TRUE(d.order_faults.empty()) << d.order_faults.front();
  // Each session got a leading run of what it was given, whole but for its last
  // chunk, and nothing else.
  for (const auto& [label, got] : d.by_label) {
    const auto it = accepted.find(label);
    ASSERT_NE(it, accepted.end()) << "session " << label << " was never written to";
    ASSERT_LE(got.size(), it->second.size()) << "session " << label;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].seq, it->second[i].seq) << "session " << label << " lost a chunk in its middle";
      if (i + 1 < got.size()) {
        EXPECT_EQ(got[i].bytes, it->second[i].bytes) << "session " << label;
      }
    }
  }
  // Commands: each once, in order, none lost unless on record.
  std::vector<uint32_t> all_commands(commands);
  std::iota(all_commands.begin(), all_commands.end(), 0u);
  if (host.LostBytes() == 0) {
    EXPECT_EQ(d.commands, all_commands);
  } else {
    EXPECT_EQ(std::adjacent_find(d.commands.begin(), d.commands.end(), std::greater_equal<>()), d.commands.end());
  }
  // Only a stalled device costs bytes here.
  for (const auto& reason : host.LossReasons())
    EXPECT_NE(reason.find("took none of them"), std::string::npos) << reason;
  EXPECT_GT(accepted.size(), 5u);
}

}  // namespace
}  // namespace pv::test
