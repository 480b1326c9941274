// The library as a front end uses it, at random: several threads and the
// callbacks of both record kinds call its functions (registrations, connects,
// disconnects, server methods), callbacks are slow or stall, and the service,
// a process of its own, is stopped (SIGSTOP) or killed now and then, also while
// a call waits on it and another thread connects or disconnects. Checked
// throughout: every call ends within its bound, no callback starts once
// DisconnectHost has returned, every pushed record is delivered or counted,
// and the process's memory stays within the library's bound.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Sanitizers.h"
#include "TestSupport.h"
#include "portdeck.h"
#include "pv/JSONFunc.h"
#include "pv/Protocol.h"

namespace pv::portdeck::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kScale = pv::testing::kSanitized ? 2 : 1;
// What each call may take. ConnectHost: its connect time-out (5 s) and a
// margin. DisconnectHost: the longest stall of a callback (1.5 s) and a margin.
// A server method waits at most for the calls queued before it, each ended by
// a stopped service's return, a shut or the connect time-out; so does a
// registration, for a callback that makes such a call.
const milliseconds kConnectBound = milliseconds(10000 * kScale);
const milliseconds kDisconnectBound = milliseconds(5000 * kScale);
const milliseconds kCallBound = milliseconds(60000 * kScale);
constexpr int kRounds = 5;
constexpr auto kBusyTime = 2s;

// ---------------------------------------------------------------- the service process

class ServiceProcess {
 public:
  explicit ServiceProcess(std::string secret_file) : secret_file_(std::move(secret_file)) {}
  ~ServiceProcess() { Kill(); }

  void Start() {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(PORTDECK_FAKE_SERVICE, PORTDECK_FAKE_SERVICE, secret_file_.c_str(), port.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) == 1 && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << "the fake service did not start: " << line;
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    stopped_ = false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  void Pause() {
    ::kill(pid_, SIGSTOP);
    stopped_ = true;
  }
  void Continue() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }
  uint16_t Port() const { return port_; }

 private:
  const std::string secret_file_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;  // kept across restarts
  bool stopped_ = false;
};

// ---------------------------------------------------------------- what is checked

// Every call in flight with its bound. A call that passes it is reported at
// once, and the run goes on for a while so that other faults show too; one that
// still runs after the grace cannot be left behind safely (unloading would wait
// for it), so the test program ends.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }
  class Scope {
   public:
    Scope(Watchdog& w, std::string what, milliseconds bound) : w_(w) {
      std::lock_guard lock(w_.mutex_);
      id_ = w_.next_++;
      w_.calls_[id_] = Call{std::move(what), Clock::now(), bound};
    }
    ~Scope() {
      std::lock_guard lock(w_.mutex_);
      w_.calls_.erase(id_);
    }

   private:
    Watchdog& w_;
    uint64_t id_;
  };
  uint64_t Overran() {
    std::lock_guard lock(mutex_);
    return overran_;
  }
  size_t PeakRssBytes() const { return peak_rss_.load(); }

 private:
  struct Call {
    std::string what;
    Clock::time_point start;
    milliseconds bound;
    bool reported = false;
  };
  static constexpr milliseconds kGrace = 30s;
  void Run() {
    while (!done_) {
      std::this_thread::sleep_for(50ms);
      {
        std::lock_guard lock(mutex_);
        for (auto& [id, call] : calls_) {
          const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - call.start);
          if (took <= call.bound) continue;
          if (!call.reported) {
            call.reported = true;
            ++overran_;
            std::fprintf(stderr, "FAULT: %s still runs after %lld ms (bound %lld ms)\n", call.what.c_str(),
                         static_cast<long long>(took.count()), static_cast<long long>(call.bound.count()));
          }
          if (took <= call.bound + kGrace) continue;
          std::fprintf(stderr, "FAILED: %s hangs\n", call.what.c_str());
          std::fflush(stderr);
          std::_Exit(1);
        }
      }
      std::ifstream statm("/proc/self/statm");
      size_t pages = 0, resident = 0;
      statm >> pages >> resident;
      const size_t rss = resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      if (rss > peak_rss_) peak_rss_ = rss;
    }
  }
  std::mutex mutex_;
  std::map<uint64_t, Call> calls_;
  uint64_t next_ = 0;
  uint64_t overran_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<size_t> peak_rss_{0};
  std::thread thread_;
};

// One record kind as the front end sees it: numbered records of each service
// session in order, with loss records in the place of each gap.
struct Stream {
  std::mutex mutex;
  std::string session;   // "<run>/<session>" of the last record
  int64_t expected = 0;  // the next number of that session
  int64_t pending = 0;   // counted by loss records since the last record
  int64_t delivered = 0;
  int64_t counted = 0;
  std::vector<std::string> faults;

  void Fault(std::string text) {
    if (faults.empty()) std::fprintf(stderr, "FAULT: a record neither delivered nor counted: %s\n", text.c_str());
    faults.push_back(std::move(text));
  }
  void Take(const std::optional<Json>& record) {
    std::lock_guard lock(mutex);
    if (TJSONFunc::GetString(*record, "DataClass") == "RecordLoss") {
      const int64_t dropped = TJSONFunc::GetInteger((*record)["Data"], "Dropped");
      pending += dropped;
      counted += dropped;
      return;
    }
    const Json& data = (*record)["Data"];
    const std::string key = TJSONFunc::GetString(data, "Run") + "/" + std::to_string(TJSONFunc::GetInteger(data, "Session"));
    const int64_t n = TJSONFunc::GetInteger(data, "N");
    ++delivered;
    if (key == session && n != expected + pending)
      Fault("session " + key + ": record " + std::to_string(n) + " after " + std::to_string(expected - 1) + " with " +
            std::to_string(pending) + " counted between");
    // A session's first records are lost only when counted (those that were
    // still in the socket when the session before it closed count too).
    if (key != session && n > pending)
      Fault("session " + key + " begins at record " + std::to_string(n) + " with " + std::to_string(pending) +
            " counted before");
    session = key;
    expected = n + 1;
    pending = 0;
  }
};

enum class Variant { kFast, kSlow, kStalling, kCalling };
constexpr Variant kVariants[] = {Variant::kFast, Variant::kSlow, Variant::kStalling, Variant::kCalling};

struct Chaos {
  Watchdog watchdog;
  // The callbacks only take their records and refresh the port list now and then.
  std::atomic<bool> calm{false};
  Stream monitoring, trap;
  std::string connect_arg;

  std::mutex mutex;
  // A DisconnectHost of the calm part returned: nothing else calls then, and
  // no callback runs, so no callback may start until the test connects again.
  bool quiet = false;
  std::vector<std::string> late_callbacks;

  std::map<std::string, int> calls;  // by function, for the report

  void Count(const std::string& what) {
    std::lock_guard lock(mutex);
    ++calls[what];
  }
  template <typename F>
  auto Timed(const std::string& what, milliseconds bound, F&& call) {
    Count(what);
    Watchdog::Scope scope(watchdog, what, bound);
    return call();
  }
  // `judged`: the calm part's own, after which no callback may start.
  void Disconnect(bool judged) {
    Timed("DisconnectHost", kDisconnectBound, [] { return DisconnectHost(""); });
    std::lock_guard lock(mutex);
    if (judged) quiet = true;
  }
  void Register(bool monitor, Variant variant);
  void Refresh() { Timed("GetAllPortList", kCallBound, [] { PortdeckFree(GetAllPortList()); }); }
  void ServerMethod(std::minstd_rand& random) {
    switch (random() % 4) {
      case 0: Refresh(); break;
      case 1: Timed("CreateBridge", kCallBound, [] { CreateBridge("{}"); }); break;
      case 2: Timed("GetDeviceList", kCallBound, [] { PortdeckFree(GetDeviceList("{}")); }); break;
      default: Timed("StartBridgeMonitoring", kCallBound, [] { StartBridgeMonitoring("{}"); }); break;
    }
  }
  bool Connect() {
    return Timed("ConnectHost", kConnectBound, [&] { return ConnectHost(connect_arg.c_str()); });
  }
  // The calm part's connect, which ends the quiet after its DisconnectHost.
  bool Reconnect() {
    {
      std::lock_guard lock(mutex);
      quiet = false;
    }
    return Connect();
  }
};

Chaos* g_chaos = nullptr;  // the callbacks' context

// Takes one record: notes a late start, accounts the record, then behaves as its variant says.
template <Variant kVariant>
bool OnRecord(void*, const char* json) {
  Chaos& chaos = *g_chaos;
  {
    std::lock_guard lock(chaos.mutex);
    if (chaos.quiet && chaos.late_callbacks.size() < 10) {
      if (chaos.late_callbacks.empty()) std::fprintf(stderr, "FAULT: a callback started after DisconnectHost returned\n");
      chaos.late_callbacks.push_back(std::string(json).substr(0, 120));
    }
  }
  const std::optional<Json> record = TJSONFunc::ParseJSONObject(json);
  if (!record) return true;
  const bool monitor = TJSONFunc::GetString(*record, "CallbackId") == "Monitoring";
  (monitor ? chaos.monitoring : chaos.trap).Take(record);
  thread_local std::minstd_rand random(std::random_device{}());
  if (chaos.calm) {
    if (random() % 40 == 0) chaos.Refresh();
    return true;
  }
  if constexpr (kVariant == Variant::kSlow) std::this_thread::sleep_for(milliseconds(1 + random() % 3));
  if constexpr (kVariant == Variant::kStalling)
    if (random() % 400 == 0) std::this_thread::sleep_for(milliseconds(200 + random() % 1300));
  if constexpr (kVariant == Variant::kCalling) {
    if (random() % 40 != 0) return true;
    switch (random() % 5) {
      case 0: chaos.Register(true, kVariants[random() % 4]); break;
      case 1: chaos.Register(false, kVariants[random() % 4]); break;
      case 2: chaos.Disconnect(false); break;
      case 3: chaos.Connect(); break;
      default: chaos.ServerMethod(random); break;
    }
  }
  return true;
}

PortdeckRecordFn FunctionOf(Variant variant) {
  switch (variant) {
    case Variant::kFast: return OnRecord<Variant::kFast>;
    case Variant::kSlow: return OnRecord<Variant::kSlow>;
    case Variant::kStalling: return OnRecord<Variant::kStalling>;
    case Variant::kCalling: return OnRecord<Variant::kCalling>;
  }
  return nullptr;
}

void Chaos::Register(bool monitor, Variant variant) {
  const std::string what = monitor ? "RegMonitorEvent" : "RegTrapEvent";
  Count(what);
  Watchdog::Scope scope(watchdog, what, kCallBound);
  (monitor ? RegMonitorEvent : RegTrapEvent)(FunctionOf(variant), nullptr);
}

// Asks the service for what it pushed: {"Run","Sent":{"<session>":{"<kind>":n}}}.
std::optional<Json> Pushed(Chaos& chaos) {
  char* text = chaos.Timed("GetHostIPs", kCallBound, [] { return GetHostIPs("{}"); });
  if (!text) return std::nullopt;
  std::optional<Json> answer = TJSONFunc::ParseJSONObject(text);
  PortdeckFree(text);
  return answer;
}

// Waits until the stream accounts for every record that the service sent to
// the newest open session of its kind; false when it does not in time.
bool AccountsForTheOpenSession(Stream& stream, const std::string& kind, const Json& pushed, std::string& detail) {
  const std::string run = TJSONFunc::GetString(pushed, "Run");
  int newest = -1;
  int64_t sent = 0;
  for (const auto& [session, kinds] : pushed["Sent"].items())
    if (kinds.contains(kind) && std::stoi(session) > newest) {
      newest = std::stoi(session);
      sent = kinds[kind].get<int64_t>();
    }
  if (newest < 0 || sent == 0) return true;
  const std::string key = run + "/" + std::to_string(newest);
  const bool accounted = Collector::WaitFor(
      [&] {
        std::lock_guard lock(stream.mutex);
        return stream.session == key && stream.expected + stream.pending == sent;
      },
      milliseconds(30000 * kScale));
  std::lock_guard lock(stream.mutex);
  detail = kind + ": " + std::to_string(sent) + " sent to " + key + "; the front end is at " + stream.session +
           " record " + std::to_string(stream.expected) + " with " + std::to_string(stream.pending) + " counted";
  return accounted;
}

// A call waits on a stopped service while another thread connects or
// disconnects, which ends the call rather than waiting for it. The service
// goes on once the call ended, or once the other's bound is well past.
void EndACallWaitingOnAStoppedService(Chaos& chaos, ServiceProcess& service, bool by_disconnect) {
  service.Pause();
  std::atomic<bool> ended{false};
  std::thread waiting([&] {
    chaos.Refresh();
    ended = true;
  });
  std::this_thread::sleep_for(200ms);  // the call is under way
  std::thread ending([&] {
    if (by_disconnect)
      chaos.Timed("DisconnectHost while a call waits on the stopped service", kDisconnectBound,
                  [] { return DisconnectHost(""); });
    else
      chaos.Timed("ConnectHost while a call waits on the stopped service", kConnectBound,
                  [&] { return ConnectHost(chaos.connect_arg.c_str()); });
  });
  Collector::WaitFor([&] { return ended.load(); }, (by_disconnect ? kDisconnectBound : kConnectBound) + 1s);
  service.Continue();
  waiting.join();
  ending.join();
}

TEST(FrontEndChaos, EveryCallEndsInTimeNoCallbackOutlivesADisconnectAndEveryRecordIsDeliveredOrCounted) {
  SecretFolder folder;
  ServiceProcess service((folder.Folder() / protocol::kSecretFileName).string());
  ASSERT_NO_FATAL_FAILURE(service.Start());
  Chaos chaos;
  g_chaos = &chaos;
  chaos.connect_arg =
      "{\"HostName\":\"127.0.0.1\",\"Port\":\"" + std::to_string(service.Port()) + "\",\"ServiceName\":\"\"}";
  RegMonitorEvent(FunctionOf(Variant::kFast), nullptr);
  RegTrapEvent(FunctionOf(Variant::kFast), nullptr);
  ASSERT_TRUE(chaos.Connect()) << PortdeckLastError();
  std::this_thread::sleep_for(200ms);
  const size_t baseline_rss = chaos.watchdog.PeakRssBytes();

  std::atomic<bool> busy{false}, done{false};
  std::atomic<int> idle_threads{0};
  constexpr int kThreads = 4;
  std::vector<std::thread> front_end;
  // Also when a check ends the test early: the threads stop, and the library
  // lets go of the callbacks before their context goes.
  struct Ending {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Ending() {
      done = true;
      for (auto& thread : threads) thread.join();
      DisconnectHost("");
      RegMonitorEvent(nullptr, nullptr);
      RegTrapEvent(nullptr, nullptr);
      g_chaos = nullptr;
    }
  } ending{done, front_end};
  for (int t = 0; t < kThreads; ++t) {
    front_end.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t * 7717 + ::getpid()));
      bool idle = false;
      while (!done) {
        if (!busy) {
          if (!idle) ++idle_threads;
          idle = true;
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (idle) --idle_threads;
        idle = false;
        const unsigned pick = random() % 100;
        if (pick < 4)
          chaos.Connect();
        else if (pick < 8)
          chaos.Disconnect(false);
        else if (pick < 16)
          chaos.Register(true, kVariants[random() % 4]);
        else if (pick < 24)
          chaos.Register(false, kVariants[random() % 4]);
        else if (pick < 90)
          chaos.ServerMethod(random);
        else
          std::this_thread::sleep_for(milliseconds(1 + random() % 10));
      }
    });
  }

  int accounted_sessions = 0;
  // Calm: the front end's threads rest, the callbacks only take their records.
  // Once before the first busy round, so that what it checks shows even where
  // a busy round would hang, and after each.
  auto calm = [&] {
    chaos.calm = true;
    ASSERT_TRUE(Collector::WaitFor([&] { return idle_threads == kThreads; }, kCallBound));
    chaos.Register(true, Variant::kFast);
    chaos.Register(false, Variant::kFast);
    ASSERT_TRUE(chaos.Connect()) << PortdeckLastError();
    std::this_thread::sleep_for(300ms);  // pushes flow to the new connection
    ASSERT_TRUE(chaos.Timed("pausing the pushes", kCallBound,
                            [] { return SetBridgeServiceProperties("{\"Pushing\":false}"); }))
        << PortdeckLastError();
    const std::optional<Json> pushed = Pushed(chaos);
    ASSERT_TRUE(pushed) << PortdeckLastError();
    for (auto [stream, kind] : {std::pair{&chaos.monitoring, "Monitoring"}, std::pair{&chaos.trap, "Trap"}}) {
      std::string detail;
      EXPECT_TRUE(AccountsForTheOpenSession(*stream, kind, *pushed, detail)) << detail;
      accounted_sessions++;
    }
    // While the pushes pause, so that only the waiting call can hold a disconnect up.
    for (bool by_disconnect : {false, true}) EndACallWaitingOnAStoppedService(chaos, service, by_disconnect);
    ASSERT_TRUE(chaos.Connect()) << PortdeckLastError();
    // Records flow while the front end disconnects, and callbacks refresh; they
    // end a while later, so that a disconnect that waits for them can return.
    ASSERT_TRUE(chaos.Timed("resuming the pushes", kCallBound,
                            [] { return SetBridgeServiceProperties("{\"Pushing\":true,\"For\":1500}"); }))
        << PortdeckLastError();
    std::this_thread::sleep_for(200ms);
    chaos.Disconnect(true);
    std::this_thread::sleep_for(300ms);
    {
      std::lock_guard lock(chaos.mutex);
      EXPECT_TRUE(chaos.late_callbacks.empty()) << "callbacks started after DisconnectHost returned, first: "
                                                << chaos.late_callbacks.front();
      chaos.late_callbacks.clear();
    }
    ASSERT_TRUE(chaos.Reconnect()) << PortdeckLastError();
    ASSERT_TRUE(chaos.Timed("resuming the pushes", kCallBound,
                            [] { return SetBridgeServiceProperties("{\"Pushing\":true}"); }))
        << PortdeckLastError();
    chaos.calm = false;
  };
  std::minstd_rand random(static_cast<unsigned>(::getpid()));
  calm();
  for (int round = 0; round < kRounds && !::testing::Test::HasFatalFailure(); ++round) {
    // Busy: everything at once, with the service stopped or killed at random.
    RegMonitorEvent(FunctionOf(kVariants[random() % 4]), nullptr);
    RegTrapEvent(FunctionOf(Variant::kCalling), nullptr);
    busy = true;
    const auto busy_end = Clock::now() + kBusyTime;
    while (Clock::now() < busy_end) {
      std::this_thread::sleep_for(milliseconds(200 + random() % 400));
      const unsigned pick = random() % 10;
      if (pick < 4) {
        service.Pause();
        std::this_thread::sleep_for(milliseconds(300 + random() % 1200));
        service.Continue();
      } else if (pick < 6) {
        service.Kill();
        std::this_thread::sleep_for(100ms);
        ASSERT_NO_FATAL_FAILURE(service.Start());
      }
    }
    busy = false;
    calm();
  }
  done = true;
  for (auto& thread : front_end) thread.join();
  front_end.clear();
  chaos.Disconnect(false);

  for (Stream* stream : {&chaos.monitoring, &chaos.trap}) {
    std::lock_guard lock(stream->mutex);
    EXPECT_TRUE(stream->faults.empty()) << stream->faults.size() << " records neither delivered nor counted, first: "
                                        << stream->faults.front();
    EXPECT_GT(stream->delivered, 0);
  }
  EXPECT_EQ(accounted_sessions, 2 * (kRounds + 1));
  EXPECT_EQ(chaos.watchdog.Overran(), 0u) << "calls passed their bounds (above)";
  if (!pv::testing::kSanitized) {
    // Two queues of 4 MiB with their records' parsed copies and the transport's
    // buffers; a queue bounded by its count would hold many times that.
    EXPECT_LT(chaos.watchdog.PeakRssBytes(), baseline_rss + 96u * 1024 * 1024);
  }
  std::string report;
  for (const auto& [what, count] : chaos.calls) report += " " + what + "=" + std::to_string(count);
  std::printf("calls:%s; records delivered %lld + %lld, counted %lld + %lld\n", report.c_str(),
              static_cast<long long>(chaos.monitoring.delivered), static_cast<long long>(chaos.trap.delivered),
              static_cast<long long>(chaos.monitoring.counted), static_cast<long long>(chaos.trap.counted));
}

}  // namespace
}  // namespace pv::portdeck::testing
