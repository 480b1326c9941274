// The real service under a low descriptor limit (as `ulimit -n 128` sets it),
// with a dozen bridges and one busy, monitored bridge, while strangers do what
// they can without the secret, in a random mix drawn from a seed: floods of
// silent connections from several IPv4 addresses and from addresses of one
// IPv6 /64, discovery datagrams (garbage and well-formed requests) from
// hundreds of addresses, and sessions that take the monitoring pushes slowly or
// not at all. Checked throughout: a client with the secret is greeted at once
// and served, discovery answers a client that asks politely (and one that
// searches, at least once a second), and the service's memory stays within its
// documented bounds. Inside a network namespace of the test's own.
//
// PV_LOAD_SEED=<n> repeats a run; the seed is printed at its start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "NetNamespace.h"
#include "PortvaneProcess.h"
#include "Sanitizers.h"
#include "ServiceStorage.h"
#include "ServiceUnderLoad.h"
#include "pv/RpcClient.h"

namespace pv {
namespace {

using namespace std::chrono_literals;
using admission::Clock;
using testsupport::kSlowdown;

constexpr uint16_t kPort = testing::PortvaneProcess::kManagementPort;
constexpr uint16_t kDiscoveryPort = 40806;
constexpr uint16_t kDiscoveryReplyPort = 40807;
constexpr unsigned long kDescriptorLimit = 128;
// Growth of the service's resident memory while strangers load it. The record
// queues and the pending pushes have bounds of a few tens of MiB in all
// (docs/service.md); a busy bridge whose records were not bounded grew by
// hundreds of MiB in seconds.
constexpr size_t kMemoryGrowthLimit = size_t{200} << 20;

const std::string kDiscoveryRequest =
    R"({"APP":"BridgeClient","CMDType":"HostBrowser","Client":"","Host":"","ServiceName":""})";

// What strangers do in one run.
struct Plan {
  uint64_t seed = 0;
  int idle_bridges = 0;
  std::vector<std::string> ipv4_flooders, ipv6_flooders;
  int connections_per_second = 0;
  int discovery_sources = 0;
  int discovery_period_ms = 0;  // of each source
  int garbage_percent = 0;      // of the discovery sources
  int slow_readers = 0, silent_readers = 0;
  std::chrono::seconds duration{0};

  static Plan Draw(uint64_t seed) {
    std::mt19937_64 random(seed);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    Plan plan;
    plan.seed = seed;
    plan.idle_bridges = pick(10, 12);
    plan.ipv4_flooders = admission::Addresses("127.0.1.", 1, pick(2, 6));
    plan.ipv6_flooders = admission::Addresses("fd00:77::1", 0, pick(2, 8));  // fd00:77::10 ... ::17
    plan.connections_per_second = pick(100, 400) / (pv::testing::kSanitized ? 2 : 1);
    plan.discovery_sources = pick(260, 600);
    plan.discovery_period_ms = pick(3, 7) * 100;
    plan.garbage_percent = pick(0, 100);
    plan.slow_readers = pick(4, 6);
    plan.silent_readers = pick(3, 5);
    plan.duration = pv::testing::kSanitized ? 12s : 20s;
    return plan;
  }
  std::string Text() const {
    return "seed " + std::to_string(seed) + " (PV_LOAD_SEED=" + std::to_string(seed) + " repeats it): " +
           std::to_string(idle_bridges) + " idle bridges and a busy one; silent connections from " +
           std::to_string(ipv4_flooders.size()) + " IPv4 and " + std::to_string(ipv6_flooders.size()) +
           " IPv6 addresses, " + std::to_string(connections_per_second) + " a second; discovery datagrams from " +
           std::to_string(discovery_sources) + " addresses, one every " + std::to_string(discovery_period_ms) +
           " ms each, " + std::to_string(garbage_percent) + "% of the addresses sending garbage; " +
           std::to_string(slow_readers) + " slow and " + std::to_string(silent_readers) + " silent readers of pushes; " +
           std::to_string(duration.count()) + " s";
  }
};

uint64_t SeedOfThisRun() {
  if (const char* given = std::getenv("PV_LOAD_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// What went wrong, by kind: how often, and when first.
class Findings {
 public:
  explicit Findings(Clock::time_point start) : start_(start) {}
  void Add(const std::string& kind, const std::string& detail) {
    std::lock_guard lock(mutex_);
    auto& entry = found_[kind];
    if (entry.count++ == 0)
      entry.first = "at " + std::to_string(admission::MsSince(start_) / 1000.0).substr(0, 5) + " s: " + detail;
  }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [kind, entry] : found_)
      text += kind + " (" + std::to_string(entry.count) + " times; first " + entry.first + ")\n";
    return text;
  }

 private:
  struct Entry {
    int count = 0;
    std::string first;
  };
  const Clock::time_point start_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> found_;
};

class UdpSocket {
 public:
  UdpSocket(const std::string& address, uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpSocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  void SendToService(const std::string& text) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Replies that arrived, without waiting.
  int TakeReplies() const {
    char buffer[2048];
    int replies = 0;
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++replies;
    return replies;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Discovery datagrams from many addresses of 127.0.0.0/8, each at its period.
class DiscoveryFlood {
 public:
  explicit DiscoveryFlood(const Plan& plan) {
    for (int i = 0; i < plan.discovery_sources; ++i) {
      sockets_.push_back(std::make_unique<UdpSocket>(
          "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250), kDiscoveryReplyPort));
      garbage_.push_back(i * 100 < plan.discovery_sources * plan.garbage_percent);
    }
    thread_ = std::thread([this, period = plan.discovery_period_ms / 10] { Run(period); });
  }
  ~DiscoveryFlood() {
    running_ = false;
    thread_.join();
  }
  bool ok() const {
    for (const auto& s : sockets_)
      if (!s->ok()) return false;
    return true;
  }

 private:
  void Run(int slices_per_period) {
    auto next = Clock::now();
    for (int slice = 0; running_; ++slice) {
      for (size_t i = 0; i < sockets_.size(); ++i) {
        if ((static_cast<int>(i) * 7 + slice) % slices_per_period != 0) continue;
        sockets_[i]->SendToService(garbage_[i] ? "x" : kDiscoveryRequest);
        sockets_[i]->TakeReplies();
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::vector<std::unique_ptr<UdpSocket>> sockets_;
  std::vector<bool> garbage_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A client that asks once every two seconds must be answered every time; one
// that searches (ten requests a second) at least once a second.
class DiscoveryClients {
 public:
  explicit DiscoveryClients(Findings& findings)
      : findings_(findings), polite_("127.0.9.1", kDiscoveryReplyPort), searching_("127.0.9.2", kDiscoveryReplyPort) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DiscoveryClients() {
    running_ = false;
    thread_.join();
  }
  int PoliteAsked() const { return polite_asked_.load(); }
  int PoliteAnswered() const { return polite_answered_.load(); }

 private:
  // A datagram may be lost on a loaded machine, as on any network, and a client
  // asks again; what must not happen is a client left unanswered ask after ask.
  // A sanitized service on a loaded machine may fall far enough behind to drop
  // many in a row, so there only a client never answered is judged.
  void Run() {
    const auto polite_gap = 6500ms * kSlowdown;  // three asks
    const auto searching_gap = 3s * kSlowdown;   // thirty asks
    auto next = Clock::now();
    auto last_searching_answer = next;
    auto last_polite_answer = next;
    for (int tick = 0; running_; ++tick) {
      const auto now = Clock::now();
      if (polite_.TakeReplies() > 0) {
        last_polite_answer = now;
        ++polite_answered_;
      }
      if (searching_.TakeReplies() > 0) last_searching_answer = now;
      if (now - last_polite_answer > polite_gap) {
        findings_.Add("discovery: the polite client was not answered", "for three asks");
        last_polite_answer = now;
      }
      if (now - last_searching_answer > searching_gap) {
        findings_.Add("discovery: the searching client was not answered", "for 3 s");
        last_searching_answer = now;
      }
      if (tick % 20 == 0) {
        polite_.SendToService(kDiscoveryRequest);
        ++polite_asked_;
      }
      searching_.SendToService(kDiscoveryRequest);
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
  }
  Findings& findings_;
  UdpSocket polite_, searching_;
  std::atomic<int> polite_asked_{0};
  std::atomic<int> polite_answered_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A session that registers for the monitoring pushes with a tiny receive
// window and then reads them slowly, or never.
class PushReader {
 public:
  PushReader(const std::string& secret, bool reads) : thread_([this, secret, reads] { Run(secret, reads); }) {}
  ~PushReader() {
    running_ = false;
    thread_.join();
  }
  // Authenticated and registered.
  bool Ready() const { return ready_.load(); }

 private:
  void Run(const std::string& secret, bool reads) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int tiny = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const Json hello = Json::parse(testsupport::ReadLine(fd), nullptr, false);
      const std::string nonce = hello.is_object() ? hello["params"].value("Nonce", "") : "";
      const std::string lines =
          protocol::Frame(protocol::BuildRequest(
              1, "Session.Authenticate", Json::array({protocol::ComputeProof(secret, nonce)}))) +
          protocol::Frame(protocol::BuildRequest(2, "Channel.Register", Json::array({"CallBackBase", "Monitoring", ""})));
      ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
      // Pushes may come before the registration's answer.
      auto answer = [&](int id) {
        for (std::string line; !(line = testsupport::ReadLine(fd)).empty();) {
          const Json message = Json::parse(line, nullptr, false);
          if (message.is_object() && message.value("id", Json()) == Json(id)) return message.value("result", Json());
        }
        return Json();
      };
      ready_ = answer(1) == Json(true) && answer(2) == Json(true);
      std::vector<char> buffer(64 * 1024);
      while (running_) {
        if (reads) ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        std::this_thread::sleep_for(10ms);
      }
    }
    ::close(fd);
  }
  std::atomic<bool> running_{true};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// A device that streams to its bridge as fast as the bridge takes and takes
// whatever the bridge sends, and an application that holds the bridge's port
// open, writes to it as fast as the bridge takes and reads everything: both
// directions of the bridge busy.
class BusyBridge {
 public:
  BusyBridge() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~BusyBridge() {
    Stop();
    ::close(listener_);
  }
  uint16_t DevicePort() const { return port_; }
  // The device's side, until Stop.
  void Serve() { threads_.emplace_back([this] { Device(); }); }
  // The application's side on the bridge's port, until Stop.
  void Open(const std::filesystem::path& port) { threads_.emplace_back([this, port] { Application(port); }); }
  // Ends the load from any thread; Stop waits for it.
  void Halt() { running_ = false; }
  void Stop() {
    running_ = false;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }
  // Bytes the application read.
  uint64_t Carried() const { return carried_.load(); }

 private:
  // Each connection of the bridge in turn: 64 KiB writes while the bridge
  // takes them, and whatever it sends read and dropped.
  void Device() {
    const std::vector<char> out(64 * 1024, 0x5A);
    std::vector<char> in(64 * 1024);
    while (running_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      for (bool open = true; open && running_;) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (p.revents & (POLLERR | POLLHUP)) open = false;
        if (p.revents & POLLOUT) open = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) > 0 || errno == EAGAIN;
        if (p.revents & POLLIN) open = ::recv(fd, in.data(), in.size(), 0) > 0 || errno == EAGAIN;
      }
      ::close(fd);
    }
  }
  void Application(const std::filesystem::path& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    const std::vector<char> out(16 * 1024, 0x5A);
    std::vector<char> in(64 * 1024);
    while (running_) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (p.revents & POLLOUT) [[maybe_unused]] const ssize_t written = ::write(fd, out.data(), out.size());
      if (p.revents & POLLIN) {
        const ssize_t n = ::read(fd, in.data(), in.size());
        if (n > 0) carried_ += static_cast<uint64_t>(n);
      }
    }
    ::close(fd);
  }
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> carried_{0};
  std::vector<std::thread> threads_;
};

// Samples the service's resident memory every 100 ms; once it has grown past
// the limit, it is found and `halt` ends the busy bridge's load before it
// takes the machine's memory (the strangers go on).
class MemoryWatch {
 public:
  MemoryWatch(pid_t pid, size_t before, Findings& findings, std::function<void()> halt)
      : pid_(pid), before_(before), peak_(before), thread_([this, &findings, halt] { Run(findings, halt); }) {}
  ~MemoryWatch() {
    running_ = false;
    thread_.join();
  }
  size_t Peak() const { return peak_.load(); }

 private:
  void Run(Findings& findings, const std::function<void()>& halt) {
    while (running_ && !exceeded_) {
      const size_t memory = admission::ResidentBytesOf(pid_);
      peak_ = std::max(peak_.load(), memory);
      // Sanitizers keep a heap of their own: memory is measured in plain builds.
      if (!pv::testing::kSanitized && memory > before_ + kMemoryGrowthLimit) {
        exceeded_ = true;
        findings.Add("memory: the service grew past its bound", "by " + std::to_string((memory - before_) >> 20) + " MiB");
        halt();
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  const pid_t pid_;
  const size_t before_;
  std::atomic<size_t> peak_;
  std::atomic<bool> running_{true};
  std::atomic<bool> exceeded_{false};
  std::thread thread_;
};

std::string StrangersLoadTheService(const Plan& plan) {
  std::printf("stranger load: %s\n", plan.Text().c_str());
  std::fflush(stdout);  // the namespace's process ends without flushing
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);

  testsupport::TempDir dir;
  const auto data = dir.Path() / "data";
  const auto ports = dir.Path() / "ports";
  testing::PortvaneProcess service(PORTVANE_BINARY, data, ports);
  std::vector<std::unique_ptr<testing::FakeDeviceServer>> devices;
  for (int i = 0; i < plan.idle_bridges; ++i) devices.push_back(std::make_unique<testing::FakeDeviceServer>());
  BusyBridge busy;
  {
    auto cfg = storage::MakeConfigDatabase(data);
    for (int i = 0; i < plan.idle_bridges; ++i) {
      const std::string name = "COM" + std::to_string(i + 1);
      storage::SaveBridge(*cfg, name, true, admission::BridgeTo(name, *devices[i]).dump());
    }
    storage::SaveBridge(*cfg, "BUSY", true, admission::BridgeTo("BUSY", "127.0.0.1", busy.DevicePort()).dump());
  }
  service.LimitDescriptors(kDescriptorLimit);
  service.Start();
  const auto slow = std::chrono::seconds(20 * kSlowdown);
  if (!service.WaitReady(kPort, slow)) return "the service did not start\n" + service.Output();
  for (const auto& device : devices)
    if (!device->WaitForAccepts(1, slow)) return "a bridge did not connect\n" + service.Output();
  const std::string secret = service.Secret();

  // The client application that watches the busy bridge; throws when it cannot.
  auto open_manager = [&] {
    auto client = std::make_unique<protocol::RpcClient>();
    client->Open("127.0.0.1", kPort, secret, Json{{"AppName", "BridgeManager"}}, 10000 * kSlowdown);
    if (client->CallServerMethod("StartBridgeMonitoring", R"({"PortName":"BUSY"})") != Json(true))
      throw std::runtime_error("monitoring did not start");
    return client;
  };
  std::unique_ptr<protocol::RpcClient> manager;
  try {
    manager = open_manager();
  } catch (const std::exception& e) {
    return std::string("the manager could not start monitoring: ") + e.what() + "\n";
  }
  const size_t descriptors_before = admission::OpenDescriptorsOf(service.Pid());
  const size_t memory_before = admission::ResidentBytesOf(service.Pid());

  const auto start = Clock::now();
  Findings findings(start);
  size_t memory_peak = memory_before, logins = 0;
  double worst_greeting = 0;
  uint64_t delivered = 0;
  {
    busy.Serve();
    busy.Open(ports / "BUSY");
    MemoryWatch memory(service.Pid(), memory_before, findings, [&busy] { busy.Halt(); });
    std::vector<std::unique_ptr<PushReader>> readers;
    for (int i = 0; i < plan.slow_readers + plan.silent_readers; ++i)
      readers.push_back(std::make_unique<PushReader>(secret, i < plan.slow_readers));
    if (!testsupport::WaitUntil([&] {
          for (const auto& reader : readers)
            if (!reader->Ready()) return false;
          return true;
        }, slow))
      return "the readers of pushes did not register\n";
    admission::SilentFlood flood({{"127.0.0.1", plan.ipv4_flooders}, {"fd00:77::1", plan.ipv6_flooders}}, kPort,
                                 plan.connections_per_second);
    DiscoveryFlood discovery_flood(plan);
    if (!discovery_flood.ok()) return "cannot bind the discovery flood's addresses\n";
    DiscoveryClients discovery(findings);
    // A client with the secret, from another address each time, IPv4 and IPv6.
    const std::pair<const char*, const char*> clients[] = {{"127.0.2.1", "127.0.0.1"}, {"fd00:78::1", "fd00:77::1"}};
    // The mix lasts its duration and then until the polite discovery client has
    // asked a few times, which a loaded machine may take longer to let happen.
    const auto give_up = start + plan.duration + std::chrono::seconds(30 * kSlowdown);
    const auto judged = [&] { return Clock::now() >= start + plan.duration && discovery.PoliteAsked() >= 5; };
    for (int round = 0; !judged() && Clock::now() < give_up; ++round) {
      const auto round_start = Clock::now();
      const auto& [source, server] = clients[round % 2];
      const auto login = admission::LogIn(secret, source, server, kPort, 0ms, 10s);
      ++logins;
      worst_greeting = std::max(worst_greeting, login.greeted_ms);
      if (!login.in) findings.Add("admission: a client with the secret was shut out", login.why);
      // Far from the fault (no greeting for many seconds), generous for a loaded machine.
      if (login.greeted_ms > 2000.0 * kSlowdown)
        findings.Add("admission: a greeting took too long", std::to_string(login.greeted_ms) + " ms");
      // Served, also where a call needs descriptors of its own: a log read opens
      // the log database.
      try {
        if (!manager) manager = open_manager();
        manager->Call("TDSBridgeManager.GetVirtualPortList", Json::array({"{}"}), {}, 10000 * kSlowdown);
        manager->Call("TDSBridgeManager.GetLogs", Json::array({R"({"SQLConditions":["LogID = 'none'"]})"}), {},
                      10000 * kSlowdown);
      } catch (const std::exception& e) {
        findings.Add("admission: the client application was not served", e.what());
        // Its session keeps monitoring on: it is opened again only once lost.
        if (manager && !manager->IsOpen()) manager.reset();
      }
      std::this_thread::sleep_until(round_start + 500ms);
    }
    delivered = busy.Carried();
    memory_peak = memory.Peak();
    busy.Stop();
    if (discovery.PoliteAsked() < 5) findings.Add("discovery: the polite client hardly asked", "the run was too short");
    if (discovery.PoliteAnswered() == 0) findings.Add("discovery: the polite client was never answered", "");
  }
  manager.reset();
  std::printf("stranger load: %zu descriptors in use of %lu before; %zu logins, greeted within %.1f ms; "
              "%.1f MiB carried by the busy bridge; memory %zu MiB before, %zu MiB at most\n",
              descriptors_before, kDescriptorLimit, logins, worst_greeting, static_cast<double>(delivered) / (1 << 20),
              memory_before >> 20, memory_peak >> 20);
  std::fflush(stdout);
  std::string failures = findings.Text();
  if (delivered == 0) failures += "the busy bridge carried nothing: the load did not take place\n";
  if (const int status = service.Stop(SIGTERM, slow); status != 0)
    failures += "the service ended with " + std::to_string(status) + "\n";
  if (!failures.empty()) failures = plan.Text() + "\n" + failures;
  return failures;
}

TEST(StrangerLoad, ClientsAreServedDiscoveryAnswersAndMemoryStaysBoundedUnderARandomMix) {
  const Plan plan = Plan::Draw(SeedOfThisRun());
  testing::NetNamespace::Options options;
  options.loopbackAddresses = admission::WithPrefix(plan.ipv6_flooders, "/64");
  options.loopbackAddresses.push_back("fd00:77::1/64");
  options.loopbackAddresses.push_back("fd00:78::1/64");
  options.timeout = std::chrono::seconds(120 * kSlowdown);
  const auto result = testing::NetNamespace::Run(options, [&] { return StrangersLoadTheService(plan); });
  if (!result.ran) GTEST_SKIP() << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

}  // namespace
}  // namespace pv
