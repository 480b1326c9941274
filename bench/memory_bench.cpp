// The service's memory under load that its peers choose, measured on the real
// `portvane` inside a network namespace of its own (loopback only):
//
// - a monitored bridge whose device sends 20 MiB/s for 10 s, while one client
//   reads its monitoring pushes as fast as it can, while four sessions that
//   registered for them read nothing, and while no session registered at all:
//   the service's resident memory above its idle size (peak and at the end of
//   the burst), the pushes read, the drops the records reported, and how long
//   pushes go on after the device has stopped;
// - requests of 16 MiB made of tiny values ("0,0,...", "[],[],...", in the
//   request itself and in a server method's argument text), one at a time and
//   eight at once: the memory they add at their peak and what stays after them.
//
// Goals: under the busy bridge the memory stays within the record bounds of
// docs/service.md plus a few MiB and pushes end within 1 s of the device
// stopping; a large request costs a small multiple of its size and gives it
// back afterwards.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "BenchSupport.h"
#include "PortvaneProcess.h"
#include "pv/RpcClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pv::Json;
using pv::protocol::RpcClient;
namespace fs = std::filesystem;
using pv::bench::WaitUntil;

constexpr uint16_t kPort = pv::testing::PortvaneProcess::kManagementPort;
constexpr size_t kChunk = 64 * 1024;
constexpr double kDeviceMiBps = 20;
constexpr auto kBurst = 10s;
constexpr size_t kRequestBytes = 16 * 1024 * 1024 - 64;  // a request line just within the limit

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MiB(long kib) { return double(kib) / 1024; }


long StatusKib(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return 0;
}
long RssKib(pid_t pid) { return StatusKib(pid, "VmRSS"); }

// Samples the resident memory every few milliseconds while it runs.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
  ~RssSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long PeakKib() const { return peak_.load(); }

 private:
  void Run() {
    while (!stop_) {
      peak_ = std::max(peak_.load(), RssKib(pid_));
      std::this_thread::sleep_for(2ms);
    }
  }
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------- device and application

// A device server that sends `kDeviceMiBps` to the bridge's connection on demand.
class SourceDevice {
 public:
  SourceDevice() { listen_fd_ = pv::testing::ListenOnLoopback(port_, 4); }
  ~SourceDevice() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  uint16_t Port() const { return port_; }
  bool Accept() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  // Sends at the paced rate for `length`; the bytes it could send.
  size_t Burst(Clock::duration length) {
    const std::vector<uint8_t> chunk(kChunk, 0x5A);
    const auto start = Clock::now();
    size_t sent = 0;
    while (Clock::now() - start < length) {
      const double due = Seconds(Clock::now() - start) * kDeviceMiBps * 1024 * 1024;
      if (double(sent) >= due) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    return sent;
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An application holding the virtual port, reading everything that arrives.
class PortReader {
 public:
  explicit PortReader(const fs::path& port) {
    fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buffer(kChunk);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) read_ += size_t(n);
      }
    });
  }
  ~PortReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  size_t Read() const { return read_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> read_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------- service

// The service built with this benchmark, or another build of it named in
// PORTVANE_BENCH_BINARY (to compare with an earlier version).
fs::path Binary() {
  const char* other = std::getenv("PORTVANE_BENCH_BINARY");
  return other && *other ? fs::path(other) : fs::path(PORTVANE_BINARY);
}

class Service {
 public:
  explicit Service(const fs::path& folder) : process_(Binary(), folder / "data", folder / "ports") {
    process_.Start({"SILENT"});
    if (!process_.WaitReady(kPort)) throw std::runtime_error("the service did not start:\n" + process_.Output());
    main_ = Open(Json{{"AppName", "BridgeManager"}});
  }
  ~Service() {
    main_.reset();
    process_.Stop(SIGTERM);
  }
  std::unique_ptr<RpcClient> Open(const Json& properties) {
    auto client = std::make_unique<RpcClient>();
    client->Open("127.0.0.1", kPort, process_.Secret(), properties);
    return client;
  }
  RpcClient& Main() { return *main_; }
  pid_t Pid() const { return process_.Pid(); }
  fs::path PortPath(const std::string& name) const { return process_.PortDir() / name; }
  // The idle size once what a step left has settled.
  long SettledRssKib() {
    std::this_thread::sleep_for(500ms);
    return RssKib(Pid());
  }

 private:
  pv::testing::PortvaneProcess process_;
  std::unique_ptr<RpcClient> main_;
};

// ---------------------------------------------------------------- busy bridge

enum class Readers { kOneReading, kFourStuck, kNoneRegistered };

struct BusyResult {
  std::string name;
  double sent_mib = 0, port_mib = 0;
  double peak_mib = 0, end_mib = 0;  // above the idle size
  double pushed_mib = 0;
  uint64_t pushes = 0, losses = 0, dropped = 0;
  double tail_s = -1;  // pushes after the device stopped
};

BusyResult Busy(const fs::path& folder, Readers readers) {
  static int run = 0;
  Service service(folder / ("busy" + std::to_string(run++)));
  SourceDevice device;
  const std::string port = "COM5";
  const Json bridge{{"PortName", port},
                    {"PortEnable", true},
                    {"WorkMode", "TCPClient"},
                    {"StrictBaudrate", false},
                    {"TCPClients", Json::array({Json{{"Host", "127.0.0.1"},
                                                     {"Port", std::to_string(device.Port())},
                                                     {"BoundIP", ""},
                                                     {"RealCom", false}}})}};
  service.Main().CallServerMethod("CreateBridge", bridge.dump());
  if (!device.Accept()) throw std::runtime_error("the bridge did not connect to the device");
  PortReader app(service.PortPath(port));
  if (!app.Ok()) throw std::runtime_error("the application could not open the port");

  // The readers: their pushes' bytes, records, loss records and the time of the last.
  std::mutex mutex;
  BusyResult result;
  Clock::time_point last_push{};
  std::vector<std::unique_ptr<RpcClient>> sessions;
  std::vector<std::thread> threads;
  if (readers == Readers::kOneReading || readers == Readers::kFourStuck) {
    const int count = readers == Readers::kOneReading ? 1 : 4;
    for (int i = 0; i < count; ++i) {
      sessions.push_back(service.Open(nullptr));
      sessions.back()->Register("CallBackBase", "Monitoring", "bench");
    }
  }
  if (readers == Readers::kOneReading) {
    RpcClient& reader = *sessions.front();
    reader.SetPushHandler([&](const pv::protocol::Push& push) {
      std::lock_guard lock(mutex);
      ++result.pushes;
      result.pushed_mib += double(push.record.size()) / (1 << 20);
      last_push = Clock::now();
      if (push.record.find("\"RecordLoss\"") != std::string::npos) {
        ++result.losses;
        if (auto record = pv::TJSONFunc::ParseJSONObject(push.record))
          result.dropped += uint64_t(pv::TJSONFunc::GetInt64((*record)["Data"], "Dropped"));
      }
    });
    threads.emplace_back([&reader] { reader.ReadPushes(-1); });
  }
  service.Main().CallServerMethod("StartBridgeMonitoring", Json{{"PortName", port}}.dump());
  const long idle = service.SettledRssKib();

  RssSampler sampler(service.Pid());
  result.sent_mib = double(device.Burst(kBurst)) / (1 << 20);
  const auto stopped = Clock::now();
  result.end_mib = MiB(RssKib(service.Pid()) - idle);
  if (readers == Readers::kOneReading) {
    // Pushes end when none has come for a second.
    WaitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return Clock::now() - std::max(last_push, stopped) > 1s;
        },
        60s);
    std::lock_guard lock(mutex);
    result.tail_s = std::max(0.0, Seconds(last_push - stopped));
  }
  sampler.Stop();
  result.peak_mib = MiB(sampler.PeakKib() - idle);
  result.port_mib = double(app.Read()) / (1 << 20);
  for (auto& session : sessions) session->Close();
  for (auto& t : threads) t.join();
  return result;
}

// ---------------------------------------------------------------- large requests

struct RequestShape {
  std::string name;
  std::string element;  // repeated, comma-separated
  bool in_argument;     // inside CreateBridge's argument text, else in the request's params
};

// A request line of about kRequestBytes.
std::string LargeRequest(const RequestShape& shape) {
  std::string body;
  body.reserve(kRequestBytes);
  const size_t room = kRequestBytes - 200;
  while (body.size() + shape.element.size() + 1 < room) {
    if (!body.empty()) body += ',';
    body += shape.element;
  }
  if (!shape.in_argument)
    return R"({"jsonrpc":"2.0","id":9,"method":"TDSBridgeManager.GetAllPortList","params":[)" + body + "]}";
  // The argument is a JSON text inside a string: its quotes are escaped.
  std::string argument = R"({\"PortName\":\"X\",\"Tiny\":[)";
  for (char c : body) {
    if (c == '"') argument += '\\';
    argument += c;
  }
  return R"({"jsonrpc":"2.0","id":9,"method":"TDSBridgeManager.CreateBridge","params":[")" + argument + R"(]}"]})";
}

struct RequestResult {
  std::string name;
  int sessions = 0;
  double size_mib = 0;
  double peak_mib = 0, after_mib = 0;  // above the idle size
  std::string answer;
};

RequestResult Requests(Service& service, const RequestShape& shape, int count) {
  const std::string line = LargeRequest(shape) + "\n";
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(service.Open(nullptr));
  const long idle = service.SettledRssKib();
  RequestResult result{shape.name, count, double(line.size()) / (1 << 20)};
  RssSampler sampler(service.Pid());
  std::vector<std::thread> senders;
  std::mutex mutex;
  for (auto& client : clients)
    senders.emplace_back([&, c = client.get()] {
      c->SendRaw(line);
      auto answer = c->ReadRawLine(120000);
      std::lock_guard lock(mutex);
      result.answer = answer ? answer->substr(0, 120) : "(none)";
    });
  for (auto& t : senders) t.join();
  sampler.Stop();
  result.peak_mib = MiB(sampler.PeakKib() - idle);
  clients.clear();
  result.after_mib = MiB(service.SettledRssKib() - idle);
  return result;
}

// ---------------------------------------------------------------- report

void BusyTable(const fs::path& folder);
void RequestTable(const fs::path& folder);

std::string Run(const fs::path& folder, bool busy, bool requests) {
  if (busy) BusyTable(folder);
  if (requests) RequestTable(folder);
  return "";
}

void BusyTable(const fs::path& folder) {
  std::printf("Busy monitored bridge: the device sends %.0f MiB/s for %.0f s; memory above the idle service\n\n",
              kDeviceMiBps, Seconds(kBurst));
  std::printf("%-22s %9s %9s %10s %9s %10s %8s %8s %9s %9s\n", "readers", "sent MiB", "port MiB", "peak MiB",
              "end MiB", "read MiB", "pushes", "losses", "dropped", "tail s");
  const std::pair<Readers, const char*> cases[] = {{Readers::kOneReading, "one reading"},
                                                   {Readers::kFourStuck, "four not reading"},
                                                   {Readers::kNoneRegistered, "none registered"}};
  for (const auto& [readers, name] : cases) {
    const BusyResult r = Busy(folder, readers);
    std::printf("%-22s %9.1f %9.1f %10.1f %9.1f %10.1f %8llu %8llu %9llu %9.2f\n", name, r.sent_mib, r.port_mib,
                r.peak_mib, r.end_mib, r.pushed_mib, (unsigned long long)r.pushes, (unsigned long long)r.losses,
                (unsigned long long)r.dropped, r.tail_s);
    std::fflush(stdout);
  }
}

void RequestTable(const fs::path& folder) {
  std::printf("\nRequests of %.0f MiB of tiny values: memory above the idle service\n\n",
              double(kRequestBytes) / (1 << 20));
  std::printf("%-30s %8s %10s %10s %10s  %s\n", "request", "sessions", "peak MiB", "peak/size", "after MiB",
              "answer");
  Service service(folder / "requests");
  const RequestShape shapes[] = {{"params [0,0,...]", "0", false},
                                 {"params [[],[],...]", "[]", false},
                                 {"params [\"\",\"\",...]", "\"\"", false},
                                 {"argument [0,0,...]", "0", true},
                                 {"argument [{},{},...]", "{}", true}};
  for (const auto& shape : shapes)
    for (int count : {1, 8}) {
      const RequestResult r = Requests(service, shape, count);
      std::printf("%-30s %8d %10.1f %10.1f %10.1f  %s\n", r.name.c_str(), r.sessions, r.peak_mib,
                  r.peak_mib / (r.size_mib * r.sessions), r.after_mib, r.answer.c_str());
      std::fflush(stdout);
    }
}

}  // namespace

// "busy" or "requests" runs only that part; other arguments (meant for the
// Google Benchmark programs, which bench.sh passes to all) are ignored.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool only_busy = std::count(args.begin(), args.end(), "busy") > 0;
  const bool only_requests = std::count(args.begin(), args.end(), "requests") > 0;
  const bool busy = only_busy || !only_requests, requests = only_requests || !only_busy;
  ::signal(SIGPIPE, SIG_IGN);
  return pv::bench::RunIsolated("memory_bench", [&](const fs::path& folder) { return Run(folder, busy, requests); });
}
