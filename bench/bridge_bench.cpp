// The port engine against socat on the same job: an application on a pseudo-
// terminal port, a bridge to a loopback TCP device, the device echoing.
//
//   round trip: application -> port -> bridge -> device (echo) -> bridge -> port
//               -> application, 1-byte and 64-byte messages, median and p99;
//   throughput: bulk bytes port -> network and network -> port;
//   idle:       CPU time of the process over 2 s with nothing to do.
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kBulkBytes = 32u << 20;
constexpr int kRounds = 3000;
constexpr int kWarmup = 300;

// A loopback device: echoes, swallows or sends, as the phase needs.
class Device {
 public:
  enum Mode { kEcho, kSink };
  Device() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_, 4);
    ::pipe(wake_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Device() {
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
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn_ >= 0 ? conn_ : listen_, POLLIN, 0}};
      if (conn_ >= 0 && to_send_ > 0) fds[1].events |= POLLOUT;
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) {
        char scrap[64];
        (void)!::read(wake_[0], scrap, sizeof scrap);
      }
      if (conn_ < 0) {
        if (fds[1].revents & POLLIN) {
          conn_ = ::accept(listen_, nullptr, nullptr);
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
        const ssize_t n = ::send(conn_, source.data(), std::min<size_t>(source.size(), to_send_),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) to_send_ -= static_cast<size_t>(n);
      }
    }
  }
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
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~App() { ::close(fd_); }
  bool Ok() const { return fd_ >= 0; }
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
      if (::poll(&p, 1, 5000) <= 0) return false;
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

struct Result {
  double rtt1_median = 0, rtt1_p99 = 0, rtt64_median = 0, rtt64_p99 = 0;
  double to_network = 0, to_port = 0;  // MB/s
  double idle_cpu_ms = -1;
};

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
  median = micros[micros.size() / 2];
  p99 = micros[micros.size() * 99 / 100];
}

double Mbps(size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(took).count();
}

void Measure(App& app, Device& device, Result& r) {
  device.SetMode(Device::kEcho);
  RoundTrips(app, 1, r.rtt1_median, r.rtt1_p99);
  RoundTrips(app, 64, r.rtt64_median, r.rtt64_p99);

  device.SetMode(Device::kSink);
  device.ResetSunk();
  std::vector<uint8_t> chunk(1024, 'w');
  auto start = Clock::now();
  for (size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) app.WriteAll(chunk.data(), chunk.size());
  if (WaitFor([&] { return device.Sunk() >= kBulkBytes; }, 60s)) r.to_network = Mbps(kBulkBytes, Clock::now() - start);

  start = Clock::now();
  device.Source(kBulkBytes);
  if (app.Drain(kBulkBytes)) r.to_port = Mbps(kBulkBytes, Clock::now() - start);
  device.SetMode(Device::kEcho);
}

// CPU seconds (user + system) of a process, from /proc.
double CpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  const auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(content.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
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
      r.idle_cpu_ms = IdleCpu(::getpid());
    }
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
  if (::posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "socat cannot be started\n");
    return r;
  }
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
  return 0;
}
