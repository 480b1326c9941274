// Application sessions under load, at random: applications open the port in
// turn, write and read a tagged, counted stream, stop reading and close at any
// moment (at once after opening, while held back, while the device floods),
// while a device floods in bursts and pauses (also its reading) and, where
// enabled, a second client takes nothing. The whole engine runs on real parts:
// a pty port, the socket library and devices on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "FakeDeviceServer.h"
#include "Loopback.h"
#include "PtyFixture.h"
#include "Sanitizers.h"
#include "pv/BridgePumps.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using pv::testing::kSanitized;

constexpr auto kRunTime = kSanitized ? 8s : 20s;
// What a pty holds between its two sides (about 14 to 17 KB measured) and a
// chunk or two the socket library may still hand over from a connection it has
// just replaced: an application that opens the port right after another closed
// it, before the port layer has seen that close, may read what was written for
// the other and left unread (the layer flushes it as soon as it sees the
// close); what it writes in that moment goes with the other's session.
constexpr size_t kPtyResidue = 64 << 10;

// ---- the tagged stream: records of 12 bytes, each naming its stream and count

constexpr size_t kRecord = 12;

uint32_t Check(uint16_t stream, uint32_t count) { return count * 2654435761u ^ stream * 40503u ^ 0x5A5A5A5Au; }

struct Record {
  uint16_t stream;
  uint32_t count;
};

// Bytes [offset, offset + n) of stream `stream`.
void Fill(uint16_t stream, uint64_t offset, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t at = offset + i;
    const auto count = static_cast<uint32_t>(at / kRecord);
    const uint32_t check = Check(stream, count);
    uint8_t r[kRecord] = {0xB7,
                          0x4D,
                          static_cast<uint8_t>(stream),
                          static_cast<uint8_t>(stream >> 8),
                          static_cast<uint8_t>(count),
                          static_cast<uint8_t>(count >> 8),
                          static_cast<uint8_t>(count >> 16),
                          static_cast<uint8_t>(count >> 24),
                          static_cast<uint8_t>(check),
                          static_cast<uint8_t>(check >> 8),
                          static_cast<uint8_t>(check >> 16),
                          static_cast<uint8_t>(check >> 24)};
    out[i] = r[at % kRecord];
  }
}

// The whole records in `bytes`; `stray` counts the bytes outside them (parts of
// records cut off where a stream was cut).
std::vector<Record> Parse(const TBytes& bytes, size_t& stray) {
  std::vector<Record> records;
  stray = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at >= kRecord && bytes[at] == 0xB7 && bytes[at + 1] == 0x4D) {
      const uint8_t* p = bytes.data() + at;
      const auto stream = static_cast<uint16_t>(p[2] | p[3] << 8);
      const uint32_t count = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
      const uint32_t check = p[8] | p[9] << 8 | p[10] << 16 | static_cast<uint32_t>(p[11]) << 24;
      if (check == Check(stream, count)) {
        records.push_back({stream, count});
        at += kRecord;
        continue;
      }
    }
    ++stray;
    ++at;
  }
  return records;
}

// ---- the device: floods each connection with its own stream (numbered by the
// connection) in bursts and pauses, reads what comes, and now and then stops
// reading for a while.
class FloodingDevice {
 public:
  FloodingDevice() {
    listen_ = pv::testing::ListenOnLoopback(port_, 16);
    threads_.emplace_back([this] { Accept(); });
    threads_.emplace_back([this] { PauseReadingNowAndThen(); });
  }
  ~FloodingDevice() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (auto& c : connections_) ::close(c->fd);
    ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  // What the connection accepted last received.
  TBytes LastReceived() {
    std::lock_guard lock(mutex_);
    return connections_.empty() ? TBytes() : connections_.back()->received;
  }
  // What each connection received, in the order they were accepted.
  std::vector<TBytes> Received() {
    std::lock_guard lock(mutex_);
    std::vector<TBytes> all;
    for (auto& c : connections_) all.push_back(c->received);
    return all;
  }

 private:
  struct Connection {
    int fd;
    uint16_t stream;
    TBytes received;
  };

  bool Stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  // Waits `d` unless the device stops meanwhile; false when it stops.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, d, [&] { return stop_; });
  }
  int Random(int from, int to) {
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<int>(from, to)(random_);
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stop_) {
        ::close(fd);
        return;
      }
      auto c = std::make_unique<Connection>(Connection{fd, static_cast<uint16_t>(connections_.size() + 1), {}});
      Connection* conn = c.get();
      connections_.push_back(std::move(c));
      threads_.emplace_back([this, conn] {
        ::pthread_setname_np(::pthread_self(), "device-read");
        Read(*conn);
      });
      threads_.emplace_back([this, conn] {
        ::pthread_setname_np(::pthread_self(), "device-flood");
        Flood(*conn);
      });
    }
  }

  void Read(Connection& c) {
    std::vector<uint8_t> buffer(64 << 10);
    while (!Stopping()) {
      if (reads_paused_) {
        Pause(5ms);
        continue;
      }
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n < 0) continue;
      std::lock_guard lock(mutex_);
      c.received.insert(c.received.end(), buffer.begin(), buffer.begin() + n);
    }
  }

  void Flood(Connection& c) {
    uint64_t offset = 0;
    TBytes burst;
    const int most = kSanitized ? 16 << 10 : 64 << 10;
    while (!Stopping()) {
      burst.resize(static_cast<size_t>(Random(1024, most)));
      Fill(c.stream, offset, burst.data(), burst.size());
      size_t done = 0;
      while (done < burst.size()) {
        if (Stopping()) return;
        const ssize_t n = ::send(c.fd, burst.data() + done, burst.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the bridge ended the connection
        pollfd p{c.fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
      offset += burst.size();
      if (!Pause(std::chrono::milliseconds(Random(0, 40)))) return;
    }
  }

  void PauseReadingNowAndThen() {
    for (;;) {
      if (!Pause(std::chrono::milliseconds(Random(1500, 4000)))) return;
      reads_paused_ = true;
      const bool go_on = Pause(std::chrono::milliseconds(Random(1000, 2500)));
      reads_paused_ = false;
      if (!go_on) return;
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::mt19937 random_{std::random_device{}()};
  std::atomic<bool> reads_paused_{false};
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;  // under mutex_ while the device runs
};

// ---- what the process's threads cost: the most CPU any one thread used in any
// window of a second (a thread that spins uses all of it).
class ThreadCpu {
 public:
  ThreadCpu() : thread_([this] { Run(); }) {}
  ~ThreadCpu() {
    stop_ = true;
    thread_.join();
  }
  std::chrono::milliseconds Busiest() {
    std::lock_guard lock(mutex_);
    return busiest_;
  }
  // That thread's name and the system call it was in ("running" when none).
  std::string BusiestDoing() {
    std::lock_guard lock(mutex_);
    return busiest_doing_;
  }

 private:
  static constexpr auto kStep = 250ms;
  static constexpr size_t kWindow = 4;  // steps: one second

  // The whole of a small /proc file; empty when it cannot be read, as when the
  // thread has ended meanwhile.
  static std::string ReadSmall(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

  static std::map<int, long> Sample() {
    std::map<int, long> ticks;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return ticks;
    while (dirent* e = ::readdir(dir)) {
      const int tid = std::atoi(e->d_name);
      if (tid <= 0) continue;
      const std::string text = ReadSmall(fmt::format("/proc/self/task/{}/stat", tid));
      const size_t close = text.rfind(')');
      if (close == std::string::npos || close + 2 > text.size()) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
      }
      ticks[tid] = utime + stime;
    }
    ::closedir(dir);
    return ticks;
  }

  void Run() {
    const long hz = ::sysconf(_SC_CLK_TCK);
    std::deque<std::map<int, long>> history;
    while (!stop_) {
      std::this_thread::sleep_for(kStep);
      history.push_back(Sample());
      if (history.size() > kWindow + 1) history.pop_front();
      if (history.size() < kWindow + 1) continue;
      for (const auto& [tid, now] : history.back()) {
        auto then = history.front().find(tid);
        if (then == history.front().end()) continue;
        const auto used = std::chrono::milliseconds((now - then->second) * 1000 / hz);
        std::lock_guard lock(mutex_);
        if (used > busiest_) {
          busiest_doing_ = FirstLine(ReadSmall(fmt::format("/proc/self/task/{}/comm", tid))) + ", in system call " +
                           FirstLine(ReadSmall(fmt::format("/proc/self/task/{}/syscall", tid)));
        }
        busiest_ = std::max(busiest_, used);
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::chrono::milliseconds busiest_{0};
  std::string busiest_doing_;
  std::thread thread_;
};

// One application's session as it saw it.
struct AppSession {
  uint16_t stream;
  TBytes read;
  uint64_t written = 0;
  Clock::time_point held_since = Clock::time_point::max();  // its writes have found no room since
};

struct SessionStress : ::testing::Test {
  TempFolder folder;
  LoopThread loop;
  std::shared_ptr<IVirtualPortBus> bus = MakePtyPortBus({.port_folder = folder.path});
  std::mt19937 random{std::random_device{}()};

  int Random(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); }

  // One application session on the port, by plan: it writes throughout, reads
  // for the first `reading` of its `length`, and ends early once `done` says so.
  AppSession Run(uint16_t stream, std::chrono::milliseconds length, std::chrono::milliseconds reading,
                 const std::function<bool(const AppSession&)>& done = {}) {
    AppSession s{stream, {}, 0, Clock::time_point::max()};
    App app(folder.path / "COM9");
    if (!app.IsOpen()) return s;
    const int fd = app.Fd();
    const auto start = Clock::now();
    // At most one block written every 2 ms: a few MB/s, so that the test's own
    // threads never keep a core busy.
    TBytes out(kSanitized ? 2048 : 8192), in(64 << 10);
    auto next_write = start;
    while (Clock::now() - start < length && !(done && done(s))) {
      if (Clock::now() >= next_write) {
        Fill(stream, s.written, out.data(), out.size());
        const ssize_t w = ::write(fd, out.data(), out.size());
        if (w > 0) {
          s.written += static_cast<uint64_t>(w);
          s.held_since = Clock::time_point::max();
        } else {
          s.held_since = std::min(s.held_since, Clock::now());
        }
        next_write = Clock::now() + 2ms;
      }
      const bool reads = Clock::now() - start < reading;
      if (reads) {
        const ssize_t r = ::read(fd, in.data(), in.size());
        if (r > 0) s.read.insert(s.read.end(), in.begin(), in.begin() + r);
      }
      pollfd p{fd, static_cast<short>(reads ? POLLIN : 0), 0};
      ::poll(&p, 1, 2);
    }
    return s;
  }
};

TEST_F(SessionStress, EverySessionStaysItsOwnWhileApplicationsComeAndGoAtRandom) {
  ::pthread_setname_np(::pthread_self(), "stress-app");
  FloodingDevice device;
  // A client that takes nothing beside the reading one: a full client delays
  // only itself (its backlog carries the session marks). The connections keep
  // the socket library's own small buffers, so that it is full within the run.
  pv::testing::FakeDeviceServer stalled;
  stalled.PauseReading(true);
  std::vector<Json> clients = {Client("127.0.0.1", device.Port()), Client("127.0.0.1", stalled.Port())};
  clients[0]["DisconnectWhenSerialPortClosed"] = "True";
  auto made = CreateBridgeAX({MakePortlinkLibrary(), bus}, "COM9", ClientConfig(clients));
  auto& bridge = static_cast<TBridge&>(*made);
  std::mutex mutex;
  std::vector<bool> told;  // the bridge's open and close events
  made->SetOnOpenClose([&](IBridge&, bool opened) {
    std::lock_guard lock(mutex);
    told.push_back(opened);
  });
  made->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  made->SetOnNetRead(MakeBridgeOnNetRead(nullptr));

  // The queues stay within their bounds throughout.
  std::atomic<bool> watching{true};
  size_t most_net = 0, most_rx = 0, most_backlog = 0;
  std::thread watcher([&] {
    while (watching) {
      most_net = std::max(most_net, bridge.NetReadQueue().Bytes());
      most_rx = std::max(most_rx, bridge.RxCharQueue().Bytes());
      for (const auto& client : bridge.Clients()) most_backlog = std::max(most_backlog, client->BacklogSize());
      std::this_thread::sleep_for(1ms);
    }
  });
  ThreadCpu cpu;

  std::vector<AppSession> sessions;
  const auto end = Clock::now() + kRunTime;
  while (Clock::now() < end) {
    const auto stream = static_cast<uint16_t>(sessions.size() + 1);
    const int kind = Random(0, 9);
    bool leave_closed = false;
    if (kind == 0) {
      sessions.push_back(Run(stream, 0ms, 0ms));  // closed at once after opening
    } else if (kind == 1) {
      // Reads nothing and closes once held back (the device flooding it and not
      // reading), then the port stays closed a while.
      sessions.push_back(Run(stream, 4s, 0ms, [](const AppSession& s) { return Clock::now() - s.held_since > 200ms; }));
      leave_closed = true;
    } else {
      const auto length = std::chrono::milliseconds(Random(20, 800));
      const auto reading = kind <= 3 ? length : std::chrono::milliseconds(Random(0, static_cast<int>(length.count())));
      sessions.push_back(Run(stream, length, reading));
    }
    // Mostly the next opens at once or soon; now and then the port stays closed
    // a while (a writer waiting for room must not spin meanwhile).
    const int gap = Random(0, 7);
    if (gap == 0 || leave_closed)
      std::this_thread::sleep_for(std::chrono::milliseconds(Random(1500, 2500)));
    else if (gap <= 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(Random(0, 30)));
  }
  // A last session that reads and writes until the device's stream and its own
  // have come through: the path works at the end.
  {
    const auto stream = static_cast<uint16_t>(sessions.size() + 1);
    const auto through = [&](const AppSession& s) {
      if (s.read.size() < 16 * kRecord || s.written < 16 * kRecord) return false;
      size_t stray;
      for (const Record& r : Parse(device.LastReceived(), stray))
        if (r.stream == stream && r.count >= 15) return true;
      return false;
    };
    auto checked = Clock::now();
    sessions.push_back(Run(stream, 20s, 20s, [&](const AppSession& s) {
      if (Clock::now() - checked < 50ms) return false;
      checked = Clock::now();
      return through(s);
    }));
    EXPECT_TRUE(through(sessions.back())) << "the last session's streams did not come through";
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return told.size() >= 2 * sessions.size() && !made->GetOpened();
      },
      20s))
      << "the bridge was told of " << told.size() << " opens and closes of " << sessions.size() << " sessions";
  watching = false;
  watcher.join();
  // Taken before the checks, which keep this thread busy.
  const auto busiest = cpu.Busiest();
  const std::string busiest_doing = cpu.BusiestDoing();

  // Every open and every close, in order.
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(told.size(), 2 * sessions.size());
    for (size_t i = 0; i < told.size(); ++i)
      if (told[i] != (i % 2 == 0)) {
        ADD_FAILURE() << "event " << i << " is an " << (told[i] ? "open" : "close");
        break;
      }
  }

  // Every byte an application read was sent to it: from one connection that no
  // other session had, in order and without a gap (after at most what the pty
  // still held of the session before).
  uint16_t last_connection = 0;
  for (const AppSession& s : sessions) {
    size_t stray;
    const std::vector<Record> records = Parse(s.read, stray);
    // The session's own connection is the one it read last; before it, at most
    // the pty's residue of older ones.
    size_t at = 0, residue = 0;
    while (!records.empty() && at < records.size() && records[at].stream != records.back().stream &&
           records[at].stream < records.back().stream) {
      residue += kRecord;
      ++at;
    }
    EXPECT_LE(residue, kPtyResidue) << "session " << s.stream << " read " << residue
                                    << " bytes meant for an earlier session";
    // Records are cut only where a stream was cut: at most at both ends of the
    // residue and at the session's end.
    EXPECT_LE(stray, 4 * kRecord) << "session " << s.stream;
    if (at == records.size() || records[at].stream <= last_connection) {
      residue += (records.size() - at) * kRecord;  // it read only what the pty held of the one before
      EXPECT_LE(residue, kPtyResidue) << "session " << s.stream << " read only an earlier session's bytes";
      continue;
    }
    const uint16_t connection = records[at].stream;
    EXPECT_GT(connection, last_connection) << "session " << s.stream << " read from the connection of an earlier one";
    for (size_t i = at + 1; i < records.size(); ++i) {
      if (records[i].stream != connection || records[i].count != records[i - 1].count + 1) {
        ADD_FAILURE() << "session " << s.stream << " read record " << records[i].count << " of connection "
                      << records[i].stream << " after record " << records[i - 1].count << " of connection "
                      << records[i - 1].stream;
        break;
      }
    }
    last_connection = connection;
  }

  // What the applications wrote reached the reading device in order: no record
  // twice, none behind a later one, the sessions in turn. Bytes go missing only
  // where the path was down (a session's start, before its connection is up;
  // the end, when it is closed); the last session shows that it works.
  {
    TBytes joined;
    for (const TBytes& bytes : device.Received()) joined.insert(joined.end(), bytes.begin(), bytes.end());
    size_t stray_total;
    const std::vector<Record> got = Parse(joined, stray_total);
    EXPECT_LE(stray_total, 2 * kRecord * sessions.size());
    for (size_t i = 1; i < got.size(); ++i) {
      const Record& a = got[i - 1];
      const Record& b = got[i];
      if (b.stream < a.stream || (b.stream == a.stream && b.count <= a.count)) {
        std::string where;
        int index = 0;
        for (const TBytes& bytes : device.Received()) {
          size_t stray;
          ++index;
          for (const Record& r : Parse(bytes, stray))
            if (r.stream == b.stream) {
              where += fmt::format(" connection {} from {},", index, r.count);
              break;
            }
        }
        ADD_FAILURE() << "the device got record " << b.count << " of session " << b.stream << " after record "
                      << a.count << " of session " << a.stream << ";" << where;
        break;
      }
    }
  }

  EXPECT_LE(most_net, TBridge::kNetReadLimit + (256u << 10));
  EXPECT_LE(most_rx, TBridge::kRxCharLimit + 2 * TBridgeAX::kMaxReadSize);
  EXPECT_LE(most_backlog, TBridge::kClientBacklogLimit + 2 * TBridgeAX::kMaxReadSize + 64);
  // Nothing spins: no thread of the process used most of a core for a second.
  EXPECT_LT(busiest, 900ms) << "thread " << busiest_doing;
  made.reset();
}

}  // namespace
}  // namespace pv::test
