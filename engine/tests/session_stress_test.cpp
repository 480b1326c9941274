// Application sessions under load, at random: applications open the port in
// turn, write and read a tagged, counted stream, stop reading and close at any
// moment (at once after opening, while held back, while the device floods,
// back to back without a gap), while a device floods in bursts and pauses
// (also its reading) and a second client takes nothing. Now and then a second
// program opens and closes the port an application holds, or another port is
// opened and closed as fast as it goes; once per run the device stops reading
// while an application fills the way to it and closes, and the next one opens.
// The whole engine runs on real parts: pty ports, the socket library and
// devices on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <deque>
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

// ---- the tagged stream: records of 12 bytes, each naming its stream and count

constexpr size_t kRecord = 12;
// The stream of the records a device sends on request, apart from its flood.
constexpr uint16_t kMarkerStream = 0xFFFF;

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
// From `from` on; `parsed_to` (when given) is set after the last whole record.
std::vector<Record> Parse(const TBytes& bytes, size_t& stray, size_t from = 0, size_t* parsed_to = nullptr) {
  std::vector<Record> records;
  stray = 0;
  size_t at = from;
  if (parsed_to) *parsed_to = from;
  while (at < bytes.size()) {
    if (bytes.size() - at >= kRecord && bytes[at] == 0xB7 && bytes[at + 1] == 0x4D) {
      const uint8_t* p = bytes.data() + at;
      const auto stream = static_cast<uint16_t>(p[2] | p[3] << 8);
      const uint32_t count = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
      const uint32_t check = p[8] | p[9] << 8 | p[10] << 16 | static_cast<uint32_t>(p[11]) << 24;
      if (check == Check(stream, count)) {
        records.push_back({stream, count});
        at += kRecord;
        if (parsed_to) *parsed_to = at;
        continue;
      }
    }
    ++stray;
    ++at;
  }
  return records;
}

size_t MarkerRecords(const TBytes& bytes) {
  size_t stray;
  size_t n = 0;
  for (const Record& r : Parse(bytes, stray)) n += r.stream == kMarkerStream;
  return n;
}

// ---- the device: floods each connection with its own stream (numbered by the
// connection) in bursts and pauses, reads what comes, and now and then stops
// reading for a while; on request it goes quiet (neither reads nor floods)
// until told otherwise, and sends marker records on a connection.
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
  size_t Accepted() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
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
  void Hush(bool quiet) { quiet_ = quiet; }
  // Sends `records` marker records on connection `stream`, between two bursts.
  void SendMarker(uint16_t stream, size_t records) {
    std::lock_guard lock(mutex_);
    if (stream >= 1 && stream <= connections_.size()) connections_[stream - 1]->marker += records;
  }

 private:
  struct Connection {
    int fd;
    uint16_t stream;
    TBytes received;
    size_t marker = 0;  // marker records requested and not sent yet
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
      if (reads_paused_ || quiet_) {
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

  // Sends all of `bytes`; false when the connection or the device ended.
  bool SendAll(Connection& c, const TBytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      if (Stopping()) return false;
      const ssize_t n = ::send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;  // the bridge ended the connection
      pollfd p{c.fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
    return true;
  }

  void Flood(Connection& c) {
    uint64_t offset = 0, marked = 0;
    TBytes burst;
    const int most = kSanitized ? 16 << 10 : 64 << 10;
    while (!Stopping()) {
      size_t marker;
      {
        std::lock_guard lock(mutex_);
        marker = std::exchange(c.marker, 0);
      }
      if (marker > 0) {
        // Bursts end on a record: the marker cuts none.
        burst.resize(marker * kRecord);
        Fill(kMarkerStream, marked, burst.data(), burst.size());
        if (!SendAll(c, burst)) return;
        marked += burst.size();
      }
      if (quiet_) {
        if (!Pause(5ms)) return;
        continue;
      }
      burst.resize(static_cast<size_t>(Random(1024, most)) / kRecord * kRecord);
      Fill(c.stream, offset, burst.data(), burst.size());
      if (!SendAll(c, burst)) return;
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
  std::atomic<bool> reads_paused_{false}, quiet_{false};
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;  // under mutex_ while the device runs
};

// ---- the socket library, counted: what it took to send and what it delivered
// through the read callback, per connection.
class CountingPortlink : public IPortlink {
 public:
  explicit CountingPortlink(std::shared_ptr<IPortlink> real) : real_(std::move(real)) {}
  bool OpenExt(const std::string& json, PortlinkProc proc) override { return real_->OpenExt(json, proc); }
  bool Close(const std::string& json) override { return real_->Close(json); }
  bool Trigger(const std::string& json) override { return real_->Trigger(json); }
  TBytes ReadBytes(const std::string& id) override { return real_->ReadBytes(id); }
  bool WriteBytes(const std::string& id, std::span<const uint8_t> bytes) override {
    const bool taken = real_->WriteBytes(id, bytes);
    if (taken) Of(id).accepted += bytes.size();
    return taken;
  }
  bool WriteCommand(const std::string& id, std::span<const uint8_t> bytes) override {
    return real_->WriteCommand(id, bytes);
  }
  bool Connected(const std::string& id) override { return real_->Connected(id); }
  void RegReadEvent(const std::string& id, PortlinkReceiveEvent event) override {
    Counts& counts = Of(id);
    counts.read = event;
    real_->RegReadEvent(id, event.function ? PortlinkReceiveEvent{&CountingPortlink::OnRead, &counts} : event);
  }
  void RegMonitorEvent(const std::string& id, PortlinkMonitorEvent e) override { real_->RegMonitorEvent(id, e); }
  void RegTrapEvent(const std::string& id, PortlinkTrapEvent e) override { real_->RegTrapEvent(id, e); }
  void RegLogEvent(const std::string& id, PortlinkLogEvent e) override { real_->RegLogEvent(id, e); }
  void RegConnectedEvent(const std::string& id, PortlinkSocketEvent e) override { real_->RegConnectedEvent(id, e); }
  void RegDisconnectedEvent(const std::string& id, PortlinkSocketEvent e) override {
    real_->RegDisconnectedEvent(id, e);
  }
  std::string LastError() override { return real_->LastError(); }

  uint64_t Accepted(const std::string& id) { return Of(id).accepted; }
  uint64_t Delivered(const std::string& id) { return Of(id).delivered; }

 private:
  struct Counts {
    PortlinkReceiveEvent read{};  // set before the connection opens, while no read runs
    std::atomic<uint64_t> accepted{0}, delivered{0};
  };
  static bool OnRead(void* context, const uint8_t* bytes, uint32_t length, const char* json) {
    auto& counts = *static_cast<Counts*>(context);
    counts.delivered += length;
    return counts.read.function(counts.read.context, bytes, length, json);
  }
  Counts& Of(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto& counts = counts_[id];
    if (!counts) counts = std::make_unique<Counts>();
    return *counts;
  }

  const std::shared_ptr<IPortlink> real_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Counts>> counts_;
};

// ---- what the process's threads cost: the most CPU any one thread used in any
// window of a second (a thread that spins uses all of it). Threads of the test
// that keep a core busy on purpose are named `own` and left out, and so are
// the windows in which the test says the process works flat out.
class ThreadCpu {
 public:
  explicit ThreadCpu(std::string own) : own_(std::move(own)), thread_([this] { Run(); }) {}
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
  void Exclude(bool working) {
    std::lock_guard lock(mutex_);
    excluded_ = working;
    history_.clear();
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

  static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

  void Run() {
    const long hz = ::sysconf(_SC_CLK_TCK);
    while (!stop_) {
      std::this_thread::sleep_for(kStep);
      auto sample = Sample();
      std::lock_guard lock(mutex_);
      if (excluded_) continue;
      history_.push_back(std::move(sample));
      if (history_.size() > kWindow + 1) history_.pop_front();
      if (history_.size() < kWindow + 1) continue;
      for (const auto& [tid, now] : history_.back()) {
        auto then = history_.front().find(tid);
        if (then == history_.front().end()) continue;
        const auto used = std::chrono::milliseconds((now - then->second) * 1000 / hz);
        if (used <= busiest_) continue;
        const std::string name = FirstLine(ReadSmall(fmt::format("/proc/self/task/{}/comm", tid)));
        if (name == own_) continue;
        busiest_ = used;
        busiest_doing_ = name + ", in system call " + FirstLine(ReadSmall(fmt::format("/proc/self/task/{}/syscall", tid)));
      }
    }
  }

  const std::string own_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::map<int, long>> history_;
  bool excluded_ = false;
  std::chrono::milliseconds busiest_{0};
  std::string busiest_doing_;
  std::thread thread_;
};

// Opens and closes a port on a thread of its own while asked to: with `pause`
// between, or as fast as it goes.
class Opener {
 public:
  Opener(std::filesystem::path link, const char* name, std::chrono::microseconds pause)
      : link_(std::move(link)), pause_(pause), thread_([this, name] {
          ::pthread_setname_np(::pthread_self(), name);
          Run();
        }) {}
  ~Opener() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Opens made so far.
  int Opens() const { return opens_; }
  // Off: returns once the port is closed again.
  void Set(bool on) {
    std::unique_lock lock(mutex_);
    on_ = on;
    cv_.notify_all();
    cv_.wait(lock, [&] { return on_ || !holding_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || on_; });
      if (stop_) return;
      holding_ = true;
      lock.unlock();
      const int fd = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd >= 0) {
        ++opens_;
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        ::close(fd);
      }
      lock.lock();
      holding_ = false;
      cv_.notify_all();
      if (pause_.count() > 0) cv_.wait_for(lock, pause_, [&] { return stop_ || !on_; });
    }
  }
  const std::filesystem::path link_;
  const std::chrono::microseconds pause_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool on_ = false, stop_ = false, holding_ = false;
  std::atomic<int> opens_{0};
  std::thread thread_;
};

// One application's session as it saw it.
struct AppSession {
  uint16_t stream;
  TBytes read;
  uint64_t written = 0;
  Clock::time_point held_since = Clock::time_point::max();  // its writes have found no room since
  bool flowed = true;  // what it had to read while another port was opened and closed came
  bool gapless = false;  // opened at once after the one before it closed
  int second_opens = 0;  // opens of the port by a second program meanwhile
  Clock::time_point opened, closed;
};

struct SessionStress : ::testing::Test {
  TempFolder folder;
  LoopThread loop;
  std::shared_ptr<IVirtualPortBus> bus = MakePtyPortBus({.port_folder = folder.path});
  std::mt19937 random{std::random_device{}()};

  int Random(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); }

  // One application session on the port, by plan: it writes throughout (at
  // most one block every 2 ms, unless `fast`), reads for the first `reading`
  // of its `length`, and ends early once `done` says so. `around` is told
  // after the open and before the close.
  AppSession Run(uint16_t stream, std::chrono::milliseconds length, std::chrono::milliseconds reading,
                 const std::function<bool(const AppSession&)>& done = {}, bool fast = false,
                 const std::function<void(bool open)>& around = {}) {
    const auto opened = Clock::now();
    AppSession s = RunOpened(stream, length, reading, done, fast, around);
    s.opened = opened;
    s.closed = Clock::now();
    return s;
  }
  AppSession RunOpened(uint16_t stream, std::chrono::milliseconds length, std::chrono::milliseconds reading,
                       const std::function<bool(const AppSession&)>& done, bool fast,
                       const std::function<void(bool open)>& around) {
    AppSession s{stream, {}, 0, Clock::time_point::max()};
    App app(folder.path / "COM9");
    if (!app.IsOpen()) return s;
    const int fd = app.Fd();
    if (around) around(true);
    struct Closing {
      const std::function<void(bool)>& around;
      ~Closing() {
        if (around) around(false);
      }
    } closing{around};
    const auto start = Clock::now();
    // A few MB/s, so that the test's own threads never keep a core busy.
    TBytes out(fast ? 64 << 10 : kSanitized ? 2048 : 8192), in(64 << 10);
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
        next_write = fast ? Clock::now() : Clock::now() + 2ms;
      }
      const bool reads = Clock::now() - start < reading;
      if (reads) {
        const ssize_t r = ::read(fd, in.data(), in.size());
        if (r > 0) s.read.insert(s.read.end(), in.begin(), in.begin() + r);
      }
      pollfd p{fd, static_cast<short>((fast ? POLLOUT : 0) | (reads ? POLLIN : 0)), 0};
      ::poll(&p, 1, 2);
    }
    return s;
  }

  // Sessions one right after the other, each writing `bytes` as fast as the
  // port takes them and closing at once (at the latest after `most`).
  void BackToBack(std::vector<AppSession>& sessions, size_t count, size_t bytes, std::chrono::milliseconds most) {
    for (size_t i = 0; i < count; ++i) {
      AppSession s{static_cast<uint16_t>(sessions.size() + 1), {}, 0, Clock::time_point::max()};
      s.gapless = true;
      s.opened = Clock::now();
      const int fd = ::open((folder.path / "COM9").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) continue;
      TBytes out(bytes);
      Fill(s.stream, 0, out.data(), out.size());
      const auto deadline = Clock::now() + most;
      while (s.written < bytes && Clock::now() < deadline) {
        const ssize_t w = ::write(fd, out.data() + s.written, bytes - s.written);
        if (w > 0) {
          s.written += static_cast<uint64_t>(w);
          continue;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 5);
      }
      ::close(fd);
      s.closed = Clock::now();
      sessions.push_back(std::move(s));
    }
  }
};

// The applications' sessions and the bridge's events in time order, for a
// failure's message.
std::string Timeline(const std::vector<AppSession>& sessions, const std::vector<bool>& told,
                     const std::vector<Clock::time_point>& told_at) {
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  for (const AppSession& s : sessions) {
    const std::string kind = s.gapless ? " (back to back)" : "";
    lines.emplace_back(s.opened, fmt::format("session {} opened{}{}", s.stream, kind,
                                             s.second_opens ? fmt::format(" (a second program opened it {} times)", s.second_opens) : ""));
    lines.emplace_back(s.closed, fmt::format("session {} closed, {} bytes written", s.stream, s.written));
  }
  for (size_t i = 0; i < told.size(); ++i) lines.emplace_back(told_at[i], told[i] ? "  told open" : "  told close");
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "\n";
  const auto start = lines.empty() ? Clock::time_point() : lines.front().first;
  for (const auto& [at, line] : lines)
    text += fmt::format("{:10.3f} ms {}\n", std::chrono::duration<double, std::milli>(at - start).count(), line);
  return text;
}

// Every LostData log record of `event`, each with its message and count.
std::vector<std::pair<std::string, size_t>> Losses(const std::vector<Json>& logs, const std::string& event) {
  std::vector<std::pair<std::string, size_t>> losses;
  for (const auto& r : logs)
    if (r["Event"] == event && r["Data"]["Type"] == "LostData") {
      const std::string message = r["Data"]["Message"];
      losses.emplace_back(message, std::stoul(message));
    }
  return losses;
}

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
  const std::string reading_id = fmt::format("TCPCLIENT_COM9_127.0.0.1:{}", device.Port());
  const std::string reading_client = fmt::format("127.0.0.1:{}", device.Port());
  const std::string stalled_client = fmt::format("127.0.0.1:{}", stalled.Port());
  auto portlink = std::make_shared<CountingPortlink>(MakePortlinkLibrary());
  std::mutex mutex;
  std::vector<bool> told;  // the bridge's open and close events
  std::vector<Clock::time_point> told_at;
  std::vector<Json> logs;
  TBridgeEnvironment env{portlink, bus, [&](IBridge&, const Json& record) {
                           std::lock_guard lock(mutex);
                           logs.push_back(record);
                         }};
  auto made = CreateBridgeAX(env, "COM9", ClientConfig(clients));
  auto& bridge = static_cast<TBridge&>(*made);
  made->SetOnOpenClose([&](IBridge&, bool opened) {
    std::lock_guard lock(mutex);
    told.push_back(opened);
    told_at.push_back(Clock::now());
  });
  made->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  made->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
  const auto port = bus->CreateOrAttach("COM9");

  // Another bridged port, opened and closed as fast as it goes now and then.
  pv::testing::FakeDeviceServer other_device;
  Json other_config = ClientConfig({Client("127.0.0.1", other_device.Port())});
  other_config["PortName"] = "COM10";
  auto other = CreateBridgeAX({MakePortlinkLibrary(), bus}, "COM10", other_config);
  other->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  other->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
  Opener churn(folder.path / "COM10", "churner", 0us);
  // A second program that opens and closes the port an application holds.
  Opener second(folder.path / "COM9", "second-opener", 5ms);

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
  ThreadCpu cpu("churner");

  std::vector<AppSession> sessions;
  const auto next_stream = [&] { return static_cast<uint16_t>(sessions.size() + 1); };
  constexpr size_t kHeldBackToBack = 8;
  // Sessions back to back with no gap may each go on in the one before: a
  // loaded machine reads their bytes and their opens and closes together, and
  // how many are told apart is another test's work. Of the others, whose open
  // the kernel may report late, a quarter at most.
  const auto may_join = [](const std::vector<AppSession>& all) {
    const auto gapless = static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const AppSession& s) { return s.gapless; }));
    return gapless + (all.size() - gapless) / 4;
  };

  // First of all, while the second client's backlog holds few marks (it takes
  // the session marks in its own order, and evicts its data once they fill its
  // reserve: then it would let the data on): the device goes quiet while an
  // application fills the way to it (its writes find no room) and closes; the
  // next application opens. Marker records the device sends once the port
  // counts that application's session reach it, whatever of the first session
  // still waits for the device. The device floods nothing meanwhile: with the
  // socket library's small buffers and no data of its own going out, the
  // kernel takes a connection's incoming bytes a few kilobytes a second, and a
  // flood queued ahead of the markers would hold them up for minutes.
  const auto reopen_while_the_device_reads_nothing = [&] {
    cpu.Exclude(true);  // the first application writes as fast as it can
    device.Hush(true);
    SessionId first = kNoSession;
    // More than the socket library keeps for a connection: the way is full
    // with this session's own bytes, not only with what an earlier session
    // still has to send.
    sessions.push_back(Run(next_stream(), 60s, 0ms,
                           [&](const AppSession& s) {
                             first = port->Session();
                             return s.written > (9u << 19) && Clock::now() - s.held_since > 300ms;
                           },
                           /*fast=*/true));
    constexpr size_t kMarker = 84;
    // Marker records are asked for on the device's newest connection, again
    // whenever a newer one comes; what the application read is looked at
    // once, up to the last whole record.
    size_t asked_on = 0, looked_at = 0, markers = 0;
    sessions.push_back(Run(next_stream(), 20s, 20s, [&](const AppSession& s) {
      size_t stray;
      for (const Record& r : Parse(s.read, stray, looked_at, &looked_at)) markers += r.stream == kMarkerStream;
      const SessionId now = port->Session();
      if (now != kNoSession && now != first && device.Accepted() > asked_on) {
        asked_on = device.Accepted();
        device.SendMarker(static_cast<uint16_t>(asked_on), kMarker);
      }
      return markers >= kMarker;
    }));
    EXPECT_GE(MarkerRecords(sessions.back().read), kMarker)
        << "the application that opened while the device read nothing did not get what the device sent it ("
        << sessions.back().read.size() << " bytes)";
    // Sessions back to back while the way to the device is full: what they
    // write waits (and they with it), nothing is lost. Beyond what the port
    // keeps, sessions with nothing left to send are not told.
    BackToBack(sessions, kHeldBackToBack, 20000, 200ms);
    device.Hush(false);
    cpu.Exclude(false);
  };
  reopen_while_the_device_reads_nothing();

  const auto end = Clock::now() + kRunTime;
  // The kinds that every run has at least once, at random points (sessions
  // back to back twice).
  std::vector<int> required = {2, 3, 4, 4};
  std::shuffle(required.begin(), required.end(), random);
  while (Clock::now() < end || !required.empty()) {
    int kind;
    if (!required.empty() && (Clock::now() >= end || Random(0, 3) == 0)) {
      kind = required.back();
      required.pop_back();
    } else {
      kind = Random(0, 11);
      if (const auto it = std::find(required.begin(), required.end(), kind); it != required.end()) required.erase(it);
    }
    bool leave_closed = false;
    if (kind == 0) {
      sessions.push_back(Run(next_stream(), 0ms, 0ms));  // closed at once after opening
    } else if (kind == 1) {
      // Reads nothing and closes once held back (the device flooding it and not
      // reading), then the port stays closed a while.
      sessions.push_back(
          Run(next_stream(), 4s, 0ms, [](const AppSession& s) { return Clock::now() - s.held_since > 200ms; }));
      leave_closed = true;
    } else if (kind == 2) {
      // A second program opens and closes the port all the while, from once the
      // port counts the application's session (inotify reports two opens made
      // in one instant as one).
      const auto length = std::chrono::milliseconds(Random(200, 800));
      const SessionId before = port->Session();
      const int opens_before = second.Opens();
      sessions.push_back(Run(next_stream(), length, length, {}, false, [&](bool open) {
        if (open) WaitUntil([&] { return port->Session() != kNoSession && port->Session() != before; }, 5s);
        second.Set(open);
      }));
      sessions.back().second_opens = second.Opens() - opens_before;
    } else if (kind == 3) {
      // Another port is opened and closed as fast as it goes: this one's data
      // still flows (the session reads until it has had 64 KB; 8 KB under a
      // sanitizer, where such a churner outruns the loop, the kernel drops
      // reports and every port's writes wait for the loop to make them good).
      cpu.Exclude(true);
      churn.Set(true);
      constexpr size_t kFlow = kSanitized ? 8 << 10 : 64 << 10;
      sessions.push_back(Run(next_stream(), 20s, 20s, [](const AppSession& s) { return s.read.size() >= kFlow; }));
      churn.Set(false);
      sessions.back().flowed = sessions.back().read.size() >= kFlow;
      // The loop and the other port's bridge catch up before the watcher looks again.
      std::this_thread::sleep_for(kSanitized ? 5s : 1s);
      cpu.Exclude(false);
    } else if (kind == 4) {
      BackToBack(sessions, 25, 20000, 2s);
    } else {
      const auto length = std::chrono::milliseconds(Random(20, 800));
      const auto reading = kind <= 7 ? length : std::chrono::milliseconds(Random(0, static_cast<int>(length.count())));
      sessions.push_back(Run(next_stream(), length, reading));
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
    const uint16_t stream = next_stream();
    const auto through = [&](const AppSession& s) {
      if (s.read.size() < 16 * kRecord || s.written < 16 * kRecord) return false;
      size_t stray;
      for (const Record& r : Parse(device.LastReceived(), stray))
        if (r.stream == stream && r.count >= 15) return true;
      return false;
    };
    auto checked = Clock::now();
    // The way to the device may still carry what earlier sessions wrote: slowly
    // under a sanitizer on a shared machine.
    constexpr auto kLast = kSanitized ? 60s : 20s;
    sessions.push_back(Run(stream, kLast, kLast, [&](const AppSession& s) {
      if (Clock::now() - checked < 50ms) return false;
      checked = Clock::now();
      return through(s);
    }));
    EXPECT_TRUE(through(sessions.back())) << "the last session's streams did not come through";
  }
  // Everything settles: the sessions are told closed, and what is under way
  // towards the device or the application arrives or is logged.
  uint64_t written = 0, read = 0;
  for (const AppSession& s : sessions) {
    written += s.written;
    read += s.read.size();
  }
  const auto logged = [&](const std::string& event, const std::string& naming) {
    std::lock_guard lock(mutex);
    size_t bytes = 0;
    for (const auto& [message, count] : Losses(logs, event))
      if (message.find(naming) != std::string::npos) bytes += count;
    return bytes;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return told.size() + 2 * may_join(sessions) >= 2 * sessions.size() &&
               !made->GetOpened();
      },
      20s))
      << "the bridge was told of " << told.size() << " opens and closes of " << sessions.size() << " sessions";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return portlink->Accepted(reading_id) + logged("OnRxChar", reading_client) == written &&
               portlink->Delivered(reading_id) == read + logged("OnWriteToBridge", "") &&
               !bridge.Clients()[0]->Connected();
      },
      20s));
  watching = false;
  watcher.join();
  // Taken before the checks, which keep this thread busy.
  const auto busiest = cpu.Busiest();
  const std::string busiest_doing = cpu.BusiestDoing();

  // Every open and every close, in order; a second program's opens and closes
  // are none of them.
  {
    std::lock_guard lock(mutex);
    // A second program that reopens the port while the loop is busy can split
    // the holder's session (a limit the engine README states): once per open
    // at most.
    size_t may_split = 0;
    for (const AppSession& s : sessions) may_split += static_cast<size_t>(s.second_opens);
    EXPECT_LE(told.size(), 2 * (sessions.size() + may_split)) << Timeline(sessions, told, told_at);
    EXPECT_GE(told.size() + 2 * may_join(sessions), 2 * sessions.size());
    for (size_t i = 0; i < told.size(); ++i)
      if (told[i] != (i % 2 == 0)) {
        ADD_FAILURE() << "event " << i << " is an " << (told[i] ? "open" : "close")
                      << Timeline(sessions, told, told_at);
        break;
      }
  }

  // Every byte is delivered or on record. Towards the device: what the
  // applications wrote, the reading client took or lost on record, and the
  // port itself lost nothing (the stalled client loses alone). Towards the
  // applications: what the reading client delivered, they read or the bridge
  // dropped on record.
  EXPECT_EQ(portlink->Accepted(reading_id) + logged("OnRxChar", reading_client), written);
  {
    std::lock_guard lock(mutex);
    for (const auto& [message, count] : Losses(logs, "OnRxChar"))
      if (message.find(reading_client) == std::string::npos && message.find(stalled_client) == std::string::npos)
        ADD_FAILURE() << "lost at the port: " << message;
  }
  EXPECT_EQ(portlink->Delivered(reading_id), read + logged("OnWriteToBridge", ""))
      << "read " << read << ", logged " << logged("OnWriteToBridge", "");

  // What the applications read came from the device in order: each connection's
  // stream without a record twice or behind a later one, and no session reading
  // an older connection after a newer one. A session reads what the device sent
  // after its open, also on the connection before its own.
  uint16_t newest = 0;
  std::map<uint16_t, uint32_t> next_count;  // per connection
  for (const AppSession& s : sessions) {
    EXPECT_TRUE(s.flowed) << "session " << s.stream << " read " << s.read.size()
                          << " bytes while another port was opened and closed";
    size_t stray;
    bool wrong = false;
    for (const Record& r : Parse(s.read, stray)) {
      if (r.stream == kMarkerStream || wrong) continue;
      const auto [at, fresh] = next_count.try_emplace(r.stream, 0);
      if (r.stream < newest || r.count < at->second) {
        ADD_FAILURE() << "session " << s.stream << " read record " << r.count << " of connection " << r.stream
                      << " after connection " << newest << " up to record " << next_count[newest];
        wrong = true;
      }
      newest = std::max(newest, r.stream);
      at->second = r.count + 1;
    }
    // Records are cut only where a stream was cut.
    EXPECT_LE(stray, 8 * kRecord) << "session " << s.stream;
  }

  // What the applications wrote reached the reading device in order: no record
  // twice, none behind a later one, the sessions in turn.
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
  // Nothing spins: no thread of the process used most of a core for a second
  // (while the test does not keep it working flat out). Under the sanitizers a
  // thread doing its work 2-10 times slower may use as much: no bound there
  // tells it from one that spins.
  if (!kSanitized) {
    EXPECT_LT(busiest, 900ms) << "thread " << busiest_doing;
  }
  made.reset();
  other.reset();
}

}  // namespace
}  // namespace pv::test
