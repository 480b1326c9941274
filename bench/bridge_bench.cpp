// The port engine against socat on the same job: an application on a pseudo-
// terminal port, a bridge to a loopback TCP device, the device echoing.
//
//   round trip: application -> port -> bridge -> device (echo) -> bridge -> port
//               -> application, 1-byte and 64-byte messages, median and p99;
//   throughput: bulk bytes port -> network and network -> port;
//   idle:       CPU time of the process over 2 s with nothing to do;
//   churn:      the bridge's throughput both ways while a program opens and
//               closes another bridged port 1,000 times a second, against the
//               same measure without it (quiet and churning rounds take turns,
//               the medians are compared).
//
// Both run in this one process run: the bridge (TBridgeAX on the real socket
// library) and `socat PTY,link=...,raw,echo=0 TCP:127.0.0.1:<port>`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pv/BridgeAXUtils.h"
#include "pv/BridgePumps.h"
#include "pv/MainLoop.h"
#include "pv/PtyPortBus.h"

// Drives one workload through two bridges in turn, so that both columns of the final table come
// from the same measuring code. An App writes to and reads from the pseudo-terminal, while a
// Device, on a thread of its own, is the TCP peer that echoes, counts or sends. RunBridge and
// RunSocat each set up a bridge between the two, wait until it is connected, and pass both ends to
// Measure, which fills a Result. The churn rounds run for the in-process bridge only. Phases must
// follow one another on the same connection, since each relies on the previous one having consumed
// its bytes.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kBulkBytes = 32u << 20;
// Samples kept per message size; the kWarmup exchanges before them are made but not recorded, so
// 3,300 messages are sent for 3,000 timings.
constexpr int kRounds = 3000;
constexpr int kWarmup = 300;

// A loopback device: echoes, swallows or sends, as the phase needs.
class Device {
 public:
  enum Mode { kEcho, kSink };
  Device() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back for Port().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_, 4);
    ::pipe(wake_);
    // Started last, because Run uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~Device() {
    // The flag must be set before the poke: the thread sleeps in poll without a timeout and looks
    // at stop_ only after waking. The descriptors are closed after the join, when nothing polls
    // them any more.
    stop_ = true;
    Poke();
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  uint16_t Port() const { return port_; }
  bool Connected() const { return connected_; }
  void SetMode(Mode mode) {
    mode_ = mode;
    Poke();
  }
  size_t Sunk() const { return sunk_; }
  void ResetSunk() { sunk_ = 0; }
  // Sends `bytes` bytes as fast as the connection takes them.
  void Source(size_t bytes) {
    // The count is stored before the wake-up, so the next turn of the loop sees it and starts
    // asking for POLLOUT.
    to_send_ = bytes;
    Poke();
  }

 private:
  void Poke() {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  void Run() {
    std::vector<uint8_t> buffer(1 << 16);
    std::vector<uint8_t> source(1 << 16, 'S');
    for (;;) {
      if (stop_) return;
      // The second entry is the listener until a connection is accepted and that connection from
      // then on, so later connections are not accepted.
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn_ >= 0 ? conn_ : listen_, POLLIN, 0}};
      // Asked for only while bytes are owed: an idle socket is nearly always writable, and poll
      // would otherwise return at once and spin, which would also spoil the idle CPU figure.
      if (conn_ >= 0 && to_send_ > 0) fds[1].events |= POLLOUT;
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) {
        char scrap[64];
        (void)!::read(wake_[0], scrap, sizeof scrap);
      }
      if (conn_ < 0) {
        if (fds[1].revents & POLLIN) {
          conn_ = ::accept(listen_, nullptr, nullptr);
          // Without this, small echoes could be held back to be merged with later data, and the
          // round trips would measure that delay.
          int one = 1;
          ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          connected_ = true;
        }
        continue;
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(conn_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          if (mode_ == kEcho)
            SendAll(buffer.data(), static_cast<size_t>(n));
          else
            sunk_ += static_cast<size_t>(n);
        }
      }
      if ((fds[1].revents & POLLOUT) && to_send_ > 0) {
        // Capped at what is still owed, so the unsigned to_send_ cannot wrap below zero. A partial
        // send leaves the rest for the next turn.
        const ssize_t n = ::send(conn_, source.data(), std::min<size_t>(source.size(), to_send_),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) to_send_ -= static_cast<size_t>(n);
      }
    }
  }
  // Blocks until the whole echo is handed to the kernel, so the device reads nothing more in the
  // meantime. A failed send drops the rest.
  void SendAll(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(conn_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  int listen_ = -1, conn_ = -1, wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, connected_{false};
  std::atomic<Mode> mode_{kEcho};
  std::atomic<size_t> sunk_{0}, to_send_{0};
  std::thread thread_;
};

// A raw serial application on the port.
class App {
 public:
  explicit App(const fs::path& link) {
    fd_ = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    // Raw mode turns off echo, line buffering and character translation, which would otherwise
    // alter the bytes or hold them back until a newline.
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~App() { ::close(fd_); }
  bool Ok() const { return fd_ >= 0; }
  // The descriptor is blocking, so a full port slows the writer down instead of losing bytes; a
  // short write continues from where it stopped.
  void WriteAll(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n <= 0) return;
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  bool ReadAll(uint8_t* data, size_t size, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = Clock::now() + timeout;
    while (size > 0) {
      pollfd p{fd_, POLLIN, 0};
      // The time left is worked out anew for each piece, so the timeout covers the whole message
      // however many reads it takes.
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      const ssize_t n = ::read(fd_, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Takes everything that arrives, for `size` bytes.
  bool Drain(size_t size) {
    std::vector<uint8_t> buffer(1 << 16);
    while (size > 0) {
      pollfd p{fd_, POLLIN, 0};
      // Here the 5 s limit applies to each silence, not to the whole transfer: a slow but steady
      // stream of any length still succeeds.
      if (::poll(&p, 1, 5000) <= 0) return false;
      // Never reads past the requested count, so later bytes stay in the port for the next reader.
      const ssize_t n = ::read(fd_, buffer.data(), std::min(buffer.size(), size));
      if (n <= 0) return false;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The defaults stand for what was not measured: 0 for rates and times, -1 for the idle CPU, where
// 0 is a genuine reading.
struct Result {
  double rtt1_median = 0, rtt1_p99 = 0, rtt64_median = 0, rtt64_p99 = 0;
  double to_network = 0, to_port = 0;  // MB/s
  double idle_cpu_ms = -1;
  // The bridge only: throughput (MB/s) in rounds without and with another port's churn.
  double quiet_to_network = 0, quiet_to_port = 0, churn_to_network = 0, churn_to_port = 0;
  double churn_opens_per_s = 0;
  double churn_loop_cpu = 0;  // % of a core the main loop spends on the churn alone
};

// Sends one message at a time and waits for its full echo before the next. A lost reply ends the
// run at once and leaves both outputs as they were.
void RoundTrips(App& app, size_t size, double& median, double& p99) {
  std::vector<uint8_t> message(size, 'm'), reply(size);
  std::vector<double> micros;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const auto start = Clock::now();
    app.WriteAll(message.data(), size);
    if (!app.ReadAll(reply.data(), size)) {
      std::fprintf(stderr, "round trip lost\n");
      return;
    }
    if (i >= kWarmup) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // With 3,000 sorted samples the median is at index 1500 and the 99th percentile at index 2970.
  median = micros[micros.size() / 2];
  p99 = micros[micros.size() * 99 / 100];
}

// Counts in units of 1,048,576 bytes: 32 MiB in half a second gives 64.
double Mbps(size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(took).count();
}

// Bulk bytes both ways (MB/s).
void Throughput(App& app, Device& device, size_t bytes, double& to_network, double& to_port) {
  // Sinking stays on until both directions are done, so no echo of the written bytes mixes with
  // the bytes that Drain counts.
  device.SetMode(Device::kSink);
  device.ResetSunk();
  std::vector<uint8_t> chunk(1024, 'w');
  auto start = Clock::now();
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) app.WriteAll(chunk.data(), chunk.size());
  // The clock stops when the device has counted every byte, not when the last write returns, so
  // data still sitting in buffers is not taken as delivered. A direction that times out reports 0.
  to_network = WaitFor([&] { return device.Sunk() >= bytes; }, 60s) ? Mbps(bytes, Clock::now() - start) : 0;

  start = Clock::now();
  device.Source(bytes);
  to_port = app.Drain(bytes) ? Mbps(bytes, Clock::now() - start) : 0;
  device.SetMode(Device::kEcho);
}

void Measure(App& app, Device& device, Result& r) {
  device.SetMode(Device::kEcho);
  RoundTrips(app, 1, r.rtt1_median, r.rtt1_p99);
  RoundTrips(app, 64, r.rtt64_median, r.rtt64_p99);
  Throughput(app, device, kBulkBytes, r.to_network, r.to_port);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Opens and closes a port at a steady rate on a thread of its own, as a
// program that probes ports does.
class Churn {
 public:
  // The rate must not be zero, as it divides. At 1,000 a second the period is 1,000 microseconds.
  Churn(fs::path link, int per_second) : link_(std::move(link)), period_(std::chrono::microseconds(1000000 / per_second)) {}
  ~Churn() { Stop(); }
  void Start() {
    // Clears what the previous Stop left, so one object serves many rounds. Each Start needs a
    // Stop before the next one, because assigning over a running std::thread ends the program.
    stop_ = false;
    opens_ = 0;
    started_ = Clock::now();
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (!stop_) {
        const int fd = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
          ::close(fd);
          ++opens_;
        }
        // The schedule is absolute: an open that takes 0.3 ms still leaves the next one due 1 ms
        // after the last, and a late turn catches up without sleeping.
        next += period_;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Opens a second achieved.
  double Stop() {
    // Nothing is running, so a second call, or the destructor after an explicit Stop, does
    // nothing.
    if (!thread_.joinable()) return 0;
    stop_ = true;
    thread_.join();
    return static_cast<double>(opens_) / std::chrono::duration<double>(Clock::now() - started_).count();
  }

 private:
  const fs::path link_;
  const Clock::duration period_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opens_{0};
  Clock::time_point started_;
  std::thread thread_;
};

double ThreadCpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The bridge's throughput with and without another bridged port's churn, in
// rounds that take turns; and what the churn alone costs the main loop.
void MeasureChurn(App& app, Device& device, const fs::path& churned, clockid_t loop_clock, Result& r) {
  // Hides the file's kRounds within this function. An odd count gives a true middle value, index 4
  // of the 9 sorted ones.
  constexpr int kRounds = 9;
  constexpr size_t kBytes = 16u << 20;
  std::vector<double> quiet_net, quiet_port, churn_net, churn_port, rates;
  Churn churn(churned, 1000);
  churn.Start();
  std::this_thread::sleep_for(200ms);
  // Taken while the main port carries no traffic, so the loop's CPU time is the churn's cost plus
  // its idle work. For example, 0.1 s of CPU over 2 s is 5%.
  const double before = ThreadCpuSeconds(loop_clock);
  const auto start = Clock::now();
  std::this_thread::sleep_for(2s);
  r.churn_loop_cpu =
      100.0 * (ThreadCpuSeconds(loop_clock) - before) / std::chrono::duration<double>(Clock::now() - start).count();
  churn.Stop();
  // Quiet and churning measures alternate so that a slow drift of the machine affects both alike.
  for (int round = 0; round < kRounds; ++round) {
    double net = 0, port = 0;
    Throughput(app, device, kBytes, net, port);
    quiet_net.push_back(net);
    quiet_port.push_back(port);
    churn.Start();
    std::this_thread::sleep_for(200ms);  // the churn under way
    Throughput(app, device, kBytes, net, port);
    rates.push_back(churn.Stop());
    churn_net.push_back(net);
    churn_port.push_back(port);
  }
  r.quiet_to_network = Median(quiet_net);
  r.quiet_to_port = Median(quiet_port);
  r.churn_to_network = Median(churn_net);
  r.churn_to_port = Median(churn_port);
  r.churn_opens_per_s = Median(rates);
}

// CPU seconds (user + system) of a process, from /proc.
double CpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself contain spaces or parentheses, so fields
  // are counted from the last one. Two characters on begins field 3, the process state; fields 14
  // and 15 are user and system time.
  const auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(content.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Clock ticks to milliseconds: 7 ticks at 100 a second are 70 ms, so at that rate readings move
  // in steps of 10 ms.
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double IdleCpu(pid_t pid) {
  const double before = CpuMs(pid);
  std::this_thread::sleep_for(2s);
  return CpuMs(pid) - before;
}

Result RunBridge(const fs::path& folder) {
  Result r;
  // As the service configures the socket library once it has started (system
  // socket buffers, not the zero-size ones of the library's load values).
  ::InitPortlinkParams(R"({"PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":"True"}})");
  pv::MainLoop loop;
  std::promise<void> running;
  std::thread loop_thread([&] { loop.Run(); });
  // The posted task runs only once the loop is processing work, so the wait ends with the loop
  // known to be running.
  asio::post(loop.Context(), [&] { running.set_value(); });
  running.get_future().wait();
  {
    Device device;
    auto bus = pv::MakePtyPortBus({.port_folder = folder.string()});
    pv::Json config = {{"PortName", "BRIDGE"}, {"PortEnable", "True"}, {"WorkMode", "TCPClient"},
                       {"StrictBaudrate", "False"}, {"BaudRate", "115200"}};
    config["TCPClients"] = pv::Json::array(
        {{{"Host", "127.0.0.1"}, {"Port", std::to_string(device.Port())}, {"BoundIP", ""}, {"RealCom", "False"}}});
    auto bridge = pv::CreateBridgeAX({pv::MakePortlinkLibrary(), bus}, "BRIDGE", config);
    bridge->SetOnRxChar(pv::MakeBridgeOnRxChar(nullptr));
    bridge->SetOnNetRead(pv::MakeBridgeOnNetRead(nullptr));
    WaitFor([&] { return bridge->GetTCPClients()[0]->Connected(); });
    {
      App app(folder / "BRIDGE");
      WaitFor([&] { return bridge->GetOpened(); });
      Measure(app, device, r);
      // The worker tasks end after the task idle limit (3 s); then nothing runs.
      std::this_thread::sleep_for(3500ms);
      // Covers the whole benchmark process, with the device's thread as well as the bridge; for
      // socat only its own process is counted.
      r.idle_cpu_ms = IdleCpu(::getpid());

      // A second bridged port that a program opens and closes.
      Device other_device;
      pv::Json other_config = config;
      other_config["PortName"] = "CHURNED";
      other_config["TCPClients"][0]["Port"] = std::to_string(other_device.Port());
      auto other = pv::CreateBridgeAX({pv::MakePortlinkLibrary(), bus}, "CHURNED", other_config);
      other->SetOnRxChar(pv::MakeBridgeOnRxChar(nullptr));
      other->SetOnNetRead(pv::MakeBridgeOnNetRead(nullptr));
      WaitFor([&] { return other->GetTCPClients()[0]->Connected(); });
      // A CPU clock of the loop's thread alone, readable from this thread as long as that one has
      // not been joined.
      clockid_t loop_clock{};
      ::pthread_getcpuclockid(loop_thread.native_handle(), &loop_clock);
      MeasureChurn(app, device, folder / "CHURNED", loop_clock, r);
      other.reset();
    }
    // The bridge and the bus are released while the loop still runs; it is stopped only after the
    // device has gone too.
    bridge.reset();
    bus.reset();
  }
  loop.Stop();
  loop_thread.join();
  return r;
}

Result RunSocat(const fs::path& folder) {
  Result r;
  Device device;
  const std::string link = (folder / "SOCAT").string();
  const std::string pty = "PTY,link=" + link + ",raw,echo=0";
  const std::string tcp = "TCP:127.0.0.1:" + std::to_string(device.Port()) + ",nodelay";
  const char* argv[] = {"socat", pty.c_str(), tcp.c_str(), nullptr};
  pid_t pid = 0;
  // Returns an error number instead of setting errno. The result then keeps its defaults, and the
  // table is still printed.
  if (::posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "socat cannot be started\n");
    return r;
  }
  // Both ends must be up: the link for App to open, and the connection for the device to answer.
  if (WaitFor([&] { return fs::exists(link) && device.Connected(); })) {
    App app(link);
    Measure(app, device, r);
    std::this_thread::sleep_for(500ms);
    r.idle_cpu_ms = IdleCpu(pid);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // A writable array, since mkdtemp replaces the X characters in place.
  char name[] = "/tmp/pv-bridge-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(name);
  const Result bridge = RunBridge(folder);
  const Result socat = RunSocat(folder);
  fs::remove_all(folder);

  std::printf("bridge_bench: pty <-> loopback TCP echo device, %d round trips, %zu MB bulk\n", kRounds,
              kBulkBytes >> 20);
  std::printf("%-34s %14s %14s\n", "", "portvane", "socat");
  std::printf("%-34s %14.1f %14.1f\n", "round trip 1 B, median (us)", bridge.rtt1_median, socat.rtt1_median);
  std::printf("%-34s %14.1f %14.1f\n", "round trip 1 B, p99 (us)", bridge.rtt1_p99, socat.rtt1_p99);
  std::printf("%-34s %14.1f %14.1f\n", "round trip 64 B, median (us)", bridge.rtt64_median, socat.rtt64_median);
  std::printf("%-34s %14.1f %14.1f\n", "round trip 64 B, p99 (us)", bridge.rtt64_p99, socat.rtt64_p99);
  std::printf("%-34s %14.1f %14.1f\n", "port -> network (MB/s)", bridge.to_network, socat.to_network);
  std::printf("%-34s %14.1f %14.1f\n", "network -> port (MB/s)", bridge.to_port, socat.to_port);
  std::printf("%-34s %14.1f %14.1f\n", "CPU over 2 s idle (ms)", bridge.idle_cpu_ms, socat.idle_cpu_ms);
  std::printf("\nbridge_bench: the bridge's throughput while another bridged port is opened and closed\n");
  std::printf("%-34s %14s %14s %8s\n", "(medians, MB/s)", "quiet", "churning", "ratio");
  // A quiet median of 0 means failed rounds, and gives 0 instead of a division by zero; 45 against
  // 50 gives 0.90.
  const auto ratio = [](double churn, double quiet) { return quiet > 0 ? churn / quiet : 0; };
  std::printf("%-34s %14.1f %14.1f %8.2f\n", "port -> network", bridge.quiet_to_network, bridge.churn_to_network,
              ratio(bridge.churn_to_network, bridge.quiet_to_network));
  std::printf("%-34s %14.1f %14.1f %8.2f\n", "network -> port", bridge.quiet_to_port, bridge.churn_to_port,
              ratio(bridge.churn_to_port, bridge.quiet_to_port));
  std::printf("%-34s %14.0f\n", "opens of the other port per second", bridge.churn_opens_per_s);
  std::printf("%-34s %14.1f\n", "main loop on the churn alone (%)", bridge.churn_loop_cpu);
  return 0;
}
