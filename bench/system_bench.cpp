// The whole system on loopback, inside a network namespace of its own: an
// application on a virtual port of the real `portvane` service, through a
// bridge, to a device server of this program, and back. The same job done by
// socat (a pseudo-terminal bridged to TCP) runs beside it in the same run, and
// the service runs twice: as by default, and with its main loop pinned
// (--pin-cpu=auto). The three take turns in rounds, so that a change in the
// machine's load meets all of them. Prints one table: round-trip latency
// (median, p99) for 1, 64 and 1024 bytes, throughput both ways, the service's
// CPU and memory with 256 idle bridges and with 64 busy ones, and the time to
// create 256 bridges.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Loopback.h"
#include "BenchSupport.h"
#include "PortvaneProcess.h"
#include "portdeck.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using pv::bench::WaitUntil;

constexpr size_t kThroughputBytes = size_t(64) << 20;
constexpr size_t kChunk = 64 * 1024;
constexpr int kIdleBridges = 256;
constexpr int kBusyBridges = 64;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }


bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// ---------------------------------------------------------------- device server

// A device server on 127.0.0.1, one thread per connection: it echoes, swallows
// and counts, or sends on demand.
class Device {
 public:
  enum class Mode { Echo, Sink, Source };

  explicit Device(Mode mode) : mode_(mode) {
    listen_fd_ = pv::testing::ListenOnLoopback(port_, 512);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Device() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  uint16_t Port() const { return port_; }
  size_t Accepted() const { return accepted_.load(); }
  uint64_t SinkBytes() const { return sink_bytes_.load(); }
  // Sends `count` bytes to the newest connection.
  bool SendToNewest(size_t count) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (fds_.empty()) return false;
      fd = fds_.back();
    }
    std::vector<uint8_t> chunk(kChunk, 0x55);
    for (size_t done = 0; done < count; done += kChunk)
      if (!SendAll(fd, chunk.data(), std::min(kChunk, count - done))) return false;
    return true;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
      accepted_++;
    }
  }
  void Serve(int fd) {
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (mode_ == Mode::Echo) {
        if (!SendAll(fd, buffer.data(), size_t(n))) return;
      } else {
        sink_bytes_ += uint64_t(n);
      }
    }
  }

  const Mode mode_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::atomic<uint64_t> sink_bytes_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// ---------------------------------------------------------------- application side

// An application on a serial port: raw mode, non-blocking, poll with time-outs.
class App {
 public:
  explicit App(const fs::path& port) {
    fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~App() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  bool Write(const uint8_t* p, size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (n) {
      const ssize_t w = ::write(fd_, p, n);
      if (w > 0) {
        p += w;
        n -= size_t(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!Wait(POLLOUT, deadline)) return false;
    }
    return true;
  }
  // Reads until `n` bytes came (into `out` when given).
  bool Read(size_t n, std::chrono::milliseconds timeout = 5s, uint8_t* out = nullptr) {
    const auto deadline = Clock::now() + timeout;
    static thread_local std::vector<uint8_t> scratch(kChunk);
    size_t got = 0;
    while (got < n) {
      uint8_t* target = out ? out + got : scratch.data();
      const size_t want = out ? n - got : std::min(kChunk, n - got);
      const ssize_t r = ::read(fd_, target, want);
      if (r > 0) {
        got += size_t(r);
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!Wait(POLLIN, deadline)) return false;
    }
    return true;
  }
  void Drain() {
    uint8_t scrap[4096];
    while (Wait(POLLIN, Clock::now() + 50ms) && ::read(fd_, scrap, sizeof scrap) > 0) {
    }
  }
  // The bridge forwards once it has seen the application open the port: one
  // byte is sent until it comes back from the echo device.
  bool Handshake(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    const uint8_t b = 'h';
    while (Clock::now() < deadline) {
      Write(&b, 1);
      if (Read(1, 200ms)) {
        Drain();
        return true;
      }
    }
    return false;
  }

 private:
  bool Wait(short events, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, int(left)) > 0;
  }
  int fd_ = -1;
};

// Round-trip times in microseconds, gathered over the rounds.
struct Latency {
  std::vector<double> times;
  bool failed = false;

  bool Ok() const { return !failed && !times.empty(); }
  double Quantile(double q) {
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, size_t(double(times.size()) * q))];
  }
};

// One round trip of `out`'s bytes; false when it failed.
bool RoundTrip(App& app, const std::vector<uint8_t>& out, std::vector<uint8_t>& in, double& micros) {
  const auto t0 = Clock::now();
  if (!app.Write(out.data(), out.size()) || !app.Read(out.size(), 5s, in.data())) return false;
  micros = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  return true;
}

// MiB/s from the application to the device (which counts).
double Upstream(App& app, Device& sink) {
  std::vector<uint8_t> chunk(kChunk, 0x33);
  const uint64_t start_count = sink.SinkBytes();
  const auto t0 = Clock::now();
  for (size_t done = 0; done < kThroughputBytes; done += kChunk)
    if (!app.Write(chunk.data(), kChunk, 20s)) return 0;
  if (!WaitUntil([&] { return sink.SinkBytes() - start_count >= kThroughputBytes; }, 60s)) return 0;
  return double(kThroughputBytes) / (1 << 20) / Seconds(Clock::now() - t0);
}

// MiB/s from the device to the application.
double Downstream(App& app, Device& source) {
  const auto t0 = Clock::now();
  std::thread sender([&] { source.SendToNewest(kThroughputBytes); });
  const bool ok = app.Read(kThroughputBytes, 60s);
  const auto t1 = Clock::now();
  sender.join();
  return ok ? double(kThroughputBytes) / (1 << 20) / Seconds(t1 - t0) : 0;
}

// ---------------------------------------------------------------- processes

// A child process that dies with this one; its output goes to `output`.
pid_t Spawn(const std::vector<std::string>& words, const fs::path& output) {
  std::vector<char*> argv;
  std::vector<std::string> copy = words;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

void Stop(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  int status;
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

// CPU seconds (user + system) and resident memory of a process.
struct Usage {
  double cpu_seconds = 0;
  long rss_kib = 0;
  long threads = 0;
};

Usage ReadUsage(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    u.cpu_seconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
  }
  return u;
}

// Moves of the process's threads from one CPU to another so far (the
// scheduler's count; threads that have ended are no longer counted).
long Migrations(pid_t pid) {
  long total = 0;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream sched(task.path() / "sched");
    for (std::string line; std::getline(sched, line);)
      if (line.rfind("se.nr_migrations", 0) == 0) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// CPU of the processes over the window, in % of one core.
double CpuPercent(const std::vector<pid_t>& pids, std::chrono::milliseconds window) {
  double before = 0, after = 0;
  for (pid_t pid : pids) before += ReadUsage(pid).cpu_seconds;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  for (pid_t pid : pids) after += ReadUsage(pid).cpu_seconds;
  return 100.0 * (after - before) / Seconds(Clock::now() - t0);
}
double CpuPercent(pid_t pid, std::chrono::milliseconds window) { return CpuPercent(std::vector<pid_t>{pid}, window); }

bool CanConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The service on a data folder of its own, with the front end connected.
class Service {
 public:
  explicit Service(const fs::path& folder, const std::vector<std::string>& options = {})
      : process_(PORTVANE_BINARY, folder / "data", folder / "ports") {
    std::vector<std::string> words{"SILENT"};
    words.insert(words.end(), options.begin(), options.end());
    process_.Start(words);
  }
  ~Service() {
    DisconnectHost("");
    process_.Stop(SIGTERM);
  }
  // On a busy machine the port may answer before the secret is read back, or
  // the service before is still on its way out: tried until the deadline.
  bool Connect() {
    const bool connected = WaitUntil(
        [&] {
          if (!CanConnect(40808)) return false;
          const json arg{
              {"HostName", "127.0.0.1"}, {"Port", "40808"}, {"ServiceName", ""}, {"Password", process_.Secret()}};
          return ConnectHost(arg.dump().c_str()) || (std::this_thread::sleep_for(50ms), false);
        },
        30s);
    if (!connected)
      std::fprintf(stderr, "ConnectHost: %s\nthe service's output:\n%s\n", PortdeckLastError(),
                   process_.Output().c_str());
    return connected;
  }
  bool Create(const std::string& name, uint16_t device_port) {
    const json bridge{{"PortName", name},
                      {"PortEnable", true},
                      {"WorkMode", "TCPClient"},
                      {"StrictBaudrate", false},
                      {"TCPClients", json::array({json{{"Host", "127.0.0.1"},
                                                       {"Port", std::to_string(device_port)},
                                                       {"BoundIP", ""},
                                                       {"RealCom", false},
                                                       {"ConnectTimeout", 3000}}})}};
    if (CreateBridge(bridge.dump().c_str())) return true;
    std::fprintf(stderr, "CreateBridge %s: %s\n", name.c_str(), PortdeckLastError());
    return false;
  }
  fs::path Port(const std::string& name) const { return process_.PortDir() / name; }
  pid_t Pid() const { return process_.Pid(); }
  // The CPUs the main thread may run on, as the kernel lists them.
  std::string MainThreadCpus() const {
    const pid_t pid = process_.Pid();
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
    return "?";
  }

 private:
  pv::testing::PortvaneProcess process_;
};

// socat doing the bridge's job: a pseudo-terminal with a link, bridged to TCP.
class Socat {
 public:
  Socat(const fs::path& folder, const std::string& name, uint16_t device_port) : link_(folder / name) {
    pid_ = Spawn({"socat", "PTY,link=" + link_.string() + ",raw,echo=0",
                  "TCP:127.0.0.1:" + std::to_string(device_port) + ",nodelay"},
                 folder / (name + ".out"));
  }
  ~Socat() { Stop(pid_, SIGKILL); }
  bool Ready() { return WaitUntil([&] { return fs::is_symlink(link_); }, 10s); }
  const fs::path& Link() const { return link_; }
  pid_t Pid() const { return pid_; }

 private:
  fs::path link_;
  pid_t pid_ = 0;
};

// ---------------------------------------------------------------- the run

struct Row {
  std::string what, portvane, pinned, socat, goal, verdict;
};

std::string Fmt(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A bridge made for a measure: the virtual port to open, and the process that bridges it.
struct Bridge {
  fs::path port;
  pid_t pid = 0;
};
// Makes a bridge to a device on `port`.
using Opener = std::function<std::optional<Bridge>(const std::string& tag, uint16_t port)>;

// One way of bridging a port to a device, and what was measured through it.
struct Contender {
  std::string name;
  bool socat = false;
  std::vector<std::string> options;  // of the service
  Latency latency[3];
  long migrations = 0, round_trips = 0;
  double up = 0, down = 0;
  std::string placement;  // the CPUs the service's main thread might use, per start
};

constexpr size_t kSizes[3] = {1, 64, 1024};
// Where the scheduler puts a bridge's threads beside the application's and the
// device's decides its round trip, and it settles as a bridge runs (socat's
// comes out near 60 us where it shares a CPU with both, near 110 where not):
// many short rounds, each with a fresh bridge, let each contender meet several
// placements, and the sizes take turns so that each meets the same ones.
constexpr int kRounds = 8;
constexpr int kSamples = 800;  // per size and round, after a tenth as many for warming up

// Runs `body` with bridges of the contender: a service started for it, or socat.
bool WithBridges(Contender& c, const fs::path& folder, const std::function<void(const Opener&)>& body) {
  static int starts = 0;
  const fs::path own = folder / (c.name + "-" + std::to_string(++starts));
  fs::create_directories(own);
  if (c.socat) {
    std::vector<std::unique_ptr<Socat>> socats;
    body([&](const std::string& tag, uint16_t port) -> std::optional<Bridge> {
      socats.push_back(std::make_unique<Socat>(own, "socat_" + tag, port));
      if (!socats.back()->Ready()) return std::nullopt;
      return Bridge{socats.back()->Link(), socats.back()->Pid()};
    });
    return true;
  }
  Service service(own, c.options);
  if (!service.Connect()) return false;
  if (!c.options.empty()) c.placement += (c.placement.empty() ? "" : ", ") + service.MainThreadCpus();
  body([&](const std::string& tag, uint16_t port) -> std::optional<Bridge> {
    const std::string name = "BENCH_" + tag;
    if (!service.Create(name, port)) return std::nullopt;
    if (!WaitUntil([&] { return fs::is_symlink(service.Port(name)); }, 20s)) return std::nullopt;
    return Bridge{service.Port(name), service.Pid()};
  });
  return true;
}

// One round of round trips through a fresh bridge.
void MeasureLatency(Contender& c, const Opener& open) {
  Device echo(Device::Mode::Echo);
  const auto bridge = open("lat", echo.Port());
  App app(bridge ? bridge->port : fs::path());
  if (!bridge || !app.Ok() || !app.Handshake()) {
    for (auto& l : c.latency) l.failed = true;
    return;
  }
  const long moves = Migrations(bridge->pid);
  std::vector<uint8_t> out[3], in[3];
  for (int i = 0; i < 3; ++i) {
    out[i].assign(kSizes[i], 0x41);
    in[i].resize(kSizes[i]);
  }
  for (int n = 0; n < kSamples + kSamples / 10; ++n)
    for (int i = 0; i < 3; ++i) {
      double micros = 0;
      if (!RoundTrip(app, out[i], in[i], micros)) {
        c.latency[i].failed = true;
        return;
      }
      if (n >= kSamples / 10) c.latency[i].times.push_back(micros);
      ++c.round_trips;
    }
  c.migrations += Migrations(bridge->pid) - moves;
}

void MeasureThroughput(Contender& c, const Opener& open) {
  {
    Device sink(Device::Mode::Sink);
    const auto bridge = open("up", sink.Port());
    if (bridge) {
      App app(bridge->port);
      // The sink does not answer: the first bytes are sent until it counts them.
      const uint8_t b = 'h';
      if (app.Ok() && WaitUntil([&] {
            app.Write(&b, 1);
            return sink.SinkBytes() > 0 || (std::this_thread::sleep_for(20ms), false);
          }, 20s))
        c.up = Upstream(app, sink);
    }
  }
  {
    Device source(Device::Mode::Source);
    const auto bridge = open("down", source.Port());
    if (bridge) {
      App app(bridge->port);
      // Bytes sent before the bridge saw the application are not counted on.
      if (app.Ok() && WaitUntil([&] {
            source.SendToNewest(1);
            return app.Read(1, 100ms);
          }, 20s)) {
        app.Drain();
        c.down = Downstream(app, source);
      }
    }
  }
}

std::string LoadAverage() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load.substr(0, load.find(' '));
}

struct Busy {
  double cpu = 0, rate = 0;
  int failed = 0;
};

// 64 applications, each sending 1 KiB every 10 ms and reading the echo, on the
// ports `port_of` names; the CPU of `pids` is measured meanwhile.
Busy RunBusy(const std::function<fs::path(int)>& port_of, const std::vector<pid_t>& pids) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> moved{0};
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::thread> apps;
  for (int i = 0; i < kBusyBridges; ++i) {
    apps.emplace_back([&, port = port_of(i)] {
      App app(port);
      if (!app.Ok() || !app.Handshake()) {
        failed++;
        return;
      }
      ready++;
      std::vector<uint8_t> block(1024, 0x5A);
      auto next = Clock::now();
      while (!stop) {
        if (!app.Write(block.data(), block.size()) || !app.Read(block.size())) {
          failed++;
          return;
        }
        moved += block.size();
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  WaitUntil([&] { return ready + failed >= kBusyBridges; }, 60s);
  std::this_thread::sleep_for(1s);
  Busy result;
  const uint64_t moved0 = moved;
  const auto m0 = Clock::now();
  result.cpu = CpuPercent(pids, 5s);
  result.rate = double(moved - moved0) / 1024 / Seconds(Clock::now() - m0);
  stop = true;
  for (auto& t : apps) t.join();
  result.failed = failed;
  return result;
}

std::string Run(const fs::path& folder) {
  std::vector<Row> rows;
  const std::string load_before = LoadAverage();

  // 1. Latency and throughput: portvane as by default, pinned, and socat, in turns.
  Contender plain{"portvane"}, pinned{"pinned", false, {"--pin-cpu=auto"}}, socat{"socat", true};
  Contender* contenders[3] = {&plain, &pinned, &socat};
  for (int round = 0; round < kRounds; ++round)
    for (Contender* c : contenders)
      if (!WithBridges(*c, folder, [&](const Opener& open) { MeasureLatency(*c, open); }))
        return "cannot connect to the service";
  for (Contender* c : contenders)
    if (!WithBridges(*c, folder, [&](const Opener& open) { MeasureThroughput(*c, open); }))
      return "cannot connect to the service";

  const char* sizes[3] = {"1 B", "64 B", "1024 B"};
  for (int i = 0; i < 3; ++i) {
    Latency& base = socat.latency[i];
    const double base_median = base.Ok() ? base.Quantile(0.5) : 0, base_p99 = base.Ok() ? base.Quantile(0.99) : 0;
    // Median / p99, and each as a share of socat's.
    const auto cell = [&](Latency& l) {
      if (!l.Ok()) return std::string("failed");
      const double median = l.Quantile(0.5), p99 = l.Quantile(0.99);
      std::string text = Fmt("%.1f", median) + " / " + Fmt("%.1f", p99);
      if (&l != &base && base.Ok())
        text += " (" + Fmt("%.2f", median / base_median) + " / " + Fmt("%.2f", p99 / base_p99) + ")";
      return text;
    };
    const auto at_most_socat = [&](Latency& l) {
      return l.Ok() && base.Ok() && l.Quantile(0.5) <= base_median && l.Quantile(0.99) <= base_p99;
    };
    rows.push_back({std::string("round trip ") + sizes[i] + ", median / p99 (us) (share of socat's)",
                    cell(plain.latency[i]), cell(pinned.latency[i]), cell(base), "pinned at or below socat",
                    std::string("pinned ") + (at_most_socat(pinned.latency[i]) ? "met" : "NOT met") + ", default " +
                        (at_most_socat(plain.latency[i]) ? "met" : "NOT met")});
  }
  const auto moves = [](const Contender& c) { return Fmt("%.2f", double(c.migrations) / double(c.round_trips)); };
  rows.push_back({"round trip: moves of the bridge's threads to another CPU, per round trip", moves(plain),
                  moves(pinned), moves(socat), "-", "-"});
  rows.push_back({"throughput application -> device (MiB/s)", Fmt("%.0f", plain.up), Fmt("%.0f", pinned.up),
                  Fmt("%.0f", socat.up), "above socat", plain.up > socat.up ? "met" : "NOT met"});
  rows.push_back({"throughput device -> application (MiB/s)", Fmt("%.0f", plain.down), Fmt("%.0f", pinned.down),
                  Fmt("%.0f", socat.down), "above socat", plain.down > socat.down ? "met" : "NOT met"});

  // 2. Scale: 256 bridges, idle, then 64 of them busy.
  {
    Service service(folder / "svc2");
    if (!service.Connect()) return "cannot connect to the second service";
    Device echo(Device::Mode::Echo);
    std::this_thread::sleep_for(1s);  // start-up settles before the baseline
    const Usage base = ReadUsage(service.Pid());

    const auto t0 = Clock::now();
    for (int i = 0; i < kIdleBridges; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IDLE%03d", i);
      if (!service.Create(name, echo.Port())) return std::string("cannot create ") + name;
    }
    const auto created = Clock::now();
    const bool all = WaitUntil([&] { return echo.Accepted() >= size_t(kIdleBridges); }, 60s);
    const auto connected = Clock::now();
    rows.push_back({"create 256 bridges: calls returned / all connected (ms)",
                    Fmt("%.0f", Seconds(created - t0) * 1000) + " / " +
                        (all ? Fmt("%.0f", Seconds(connected - t0) * 1000) : std::string("not all")),
                    "-", "-", "-", "-"});

    // Workers and connect tasks end after the task idle limit (3 s) of settled
    // time; then the service should rest. On a busy machine that takes longer:
    // the measure starts once only the receive threads are left.
    std::this_thread::sleep_for(5s);
    WaitUntil([&] { return ReadUsage(service.Pid()).threads <= base.threads + kIdleBridges; }, 60s);
    std::this_thread::sleep_for(1s);
    const double idle_cpu = CpuPercent(service.Pid(), 10s);
    const Usage idle = ReadUsage(service.Pid());
    const double per_bridge_kib = double(idle.rss_kib - base.rss_kib) / kIdleBridges;
    rows.push_back({"256 idle bridges: CPU (% of one core)", Fmt("%.2f", idle_cpu), "-", "-", "< 1 %",
                    idle_cpu < 1.0 ? "met" : "NOT met"});
    rows.push_back({"256 idle bridges: RSS total (MiB), added per bridge (KiB)",
                    Fmt("%.1f", idle.rss_kib / 1024.0) + ", " + Fmt("%.0f", per_bridge_kib), "-", "-", "< 1024 KiB",
                    per_bridge_kib < 1024 ? "met" : "NOT met"});
    rows.push_back({"256 idle bridges: threads of the service", Fmt("%.0f", double(idle.threads)), "-", "-", "-", "-"});

    const Busy pv_busy = RunBusy(
        [&](int i) {
          char name[32];
          std::snprintf(name, sizeof name, "IDLE%03d", i);
          return service.Port(name);
        },
        {service.Pid()});
    const Usage busy = ReadUsage(service.Pid());
    // The same load through 64 socat processes.
    Busy socat_busy;
    {
      std::vector<std::unique_ptr<Socat>> busy_socats;
      std::vector<pid_t> pids;
      for (int i = 0; i < kBusyBridges; ++i) {
        busy_socats.push_back(std::make_unique<Socat>(folder, "busy" + std::to_string(i), echo.Port()));
        pids.push_back(busy_socats.back()->Pid());
      }
      bool ready = true;
      for (auto& s : busy_socats) ready = s->Ready() && ready;
      if (ready) socat_busy = RunBusy([&](int i) { return busy_socats[size_t(i)]->Link(); }, pids);
    }
    const auto failures = [](const Busy& b) {
      return b.failed ? " (" + std::to_string(b.failed) + " ports failed)" : std::string();
    };
    rows.push_back({"64 busy bridges (1 KiB each way every 10 ms): CPU (% of one core)",
                    Fmt("%.1f", pv_busy.cpu) + failures(pv_busy), "-",
                    Fmt("%.1f", socat_busy.cpu) + failures(socat_busy), "at most socat's",
                    (pv_busy.cpu <= socat_busy.cpu ? "met, " : "NOT met, ") + Fmt("%.0f KiB/s echoed", pv_busy.rate)});
    rows.push_back({"64 busy bridges: RSS total (MiB)", Fmt("%.1f", busy.rss_kib / 1024.0), "-", "-", "-", "-"});
  }

  const Row head{"measure", "portvane", "portvane --pin-cpu=auto", "socat", "goal", "result"};
  const auto cells = [](const Row& r) {
    return std::vector<const std::string*>{&r.what, &r.portvane, &r.pinned, &r.socat, &r.goal, &r.verdict};
  };
  std::vector<size_t> widths(6, 0);
  rows.insert(rows.begin(), head);
  for (const Row& r : rows)
    for (size_t i = 0; i < 6; ++i) widths[i] = std::max(widths[i], cells(r)[i]->size());
  const auto line = [&](const Row& r) {
    std::string text = "|";
    for (size_t i = 0; i < 6; ++i) {
      const std::string& cell = *cells(r)[i];
      const std::string pad(widths[i] - cell.size(), ' ');
      // Text columns to the left, figures to the right.
      const bool left = i == 0 || i >= 4;
      text.append(" ").append(left ? cell : pad).append(left ? pad : cell).append(" |");
    }
    std::printf("%s\n", text.c_str());
  };
  std::printf("\nPortvane system benchmark (loopback in a network namespace, %ld cores, load %s at the start, %s at "
              "the end; %d rounds in turn for the round trips; %zu MiB per throughput run; socat: PTY,raw,echo=0 <-> "
              "TCP,nodelay; the pinned main loop's CPU at each start: %s)\n\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), load_before.c_str(), LoadAverage().c_str(), kRounds,
              kThroughputBytes >> 20, pinned.placement.c_str());
  std::string rule = "|";
  for (size_t w : widths) rule += std::string(w + 2, '-') + "|";
  for (size_t i = 0; i < rows.size(); ++i) {
    line(rows[i]);
    if (i == 0) std::printf("%s\n", rule.c_str());
  }
  std::fflush(stdout);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments meant for Google Benchmark programs (bench.sh passes them to all) are ignored.
  (void)argc;
  (void)argv;
  ::signal(SIGPIPE, SIG_IGN);
  return pv::bench::RunIsolated("system_bench", [&](const fs::path& folder) { return Run(folder); });
}
