// The module's parts in-process: record delivery, the service manager on a
// scripted service control, and the local restart.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <thread>

#include "FakeManagementServer.h"
#include "FakeServiceControl.h"
#include "PortdeckMainModule.h"
#include "RecordDelivery.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "pv/RecordQueue.h"

namespace pv::portdeck::testing {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- record delivery

// Reads a loss record: its "Dropped", or -1 when the text is no loss record of `kind`.
int64_t DroppedIn(const std::string& text, const std::string& kind) {
  const std::optional<Json> record = TJSONFunc::ParseJSONObject(text);
  // Text that is no JSON object and a record of another DataClass both give -1, a value no real
  // loss count takes, so a comparison with the expected count fails without reading fields that
  // are not there.
  if (!record || TJSONFunc::GetString(*record, "DataClass") != "RecordLoss") return -1;
  EXPECT_EQ(TJSONFunc::GetString(*record, "CallbackId"), kind);
  EXPECT_EQ(TJSONFunc::GetString(*record, "Event"), "RecordsDropped");
  const Json& data = (*record)["Data"];
  EXPECT_EQ(TJSONFunc::GetString(data, "Type"), "Error");
  const int64_t dropped = TJSONFunc::GetInteger(data, "Dropped");
  std::string lower = kind;
  // The cast through unsigned char is needed because std::tolower is undefined for negative
  // values, which a plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Searching backwards from position 0 matches at the very start or not at all. For kind
  // Monitoring and 15 lost records the message has to open with "15 monitoring records dropped: ",
  // so the count in the text must agree with the Dropped field.
  EXPECT_EQ(TJSONFunc::GetString(data, "Message").rfind(std::to_string(dropped) + " " + lower + " records dropped: ", 0),
            0u);
  return dropped;
}

TEST(RecordDelivery, KeepsItsBytesBoundByDroppingTheOldestAndReportsTheGapInItsPlace) {
  // Room for four records of 1000 bytes with their share of the queue.
  const size_t bound = 4 * RecordQueue::CostOf(std::string(1000, 'x'));
  RecordDelivery delivery("Monitoring", bound);
  delivery.Start();
  HeldCollector held;  // holds the first call, so that the rest piles up
  delivery.SetCallback(HeldCollector::Fn, &held);
  // The digits are part of the 1000 bytes, so one-digit and two-digit numbers cost the same and
  // the bound is exactly four records.
  auto record = [](int n) { return std::to_string(n) + std::string(1000 - std::to_string(n).size(), 'x'); };
  delivery.Add(record(0));
  // Record 0 must have left the queue for the callback before the others are added. If it were
  // still queued it would take up room, and the number of drops would depend on timing.
  ASSERT_TRUE(held.collector.WaitForCount(1));
  for (int i = 1; i < 20; ++i) delivery.Add(record(i));
  EXPECT_EQ(delivery.Dropped(), 15u);  // 1 to 15 gave way to 16 to 19
  held.Release();
  // Six calls are expected: record 0, which was already running, one loss record for the fifteen,
  // and the four survivors 16 to 19.
  ASSERT_TRUE(held.collector.WaitForCount(6));
  const auto texts = held.collector.Texts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], record(0));
  // The loss record stands between 0 and 16, where the missing records would have been, rather
  // than at the end of the stream.
  EXPECT_EQ(DroppedIn(texts[1], "Monitoring"), 15);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(texts[2 + i], record(16 + i));
}

// The collector holds the call for "0" while the other nine texts wait, so Stop finds a running
// call and a queue of known length.
TEST(RecordDelivery, StopDiscardsWhatIsQueuedAndCountsItWhenDeliveryStartsAgain) {
  RecordDelivery delivery("Trap");
  delivery.Start();
  HeldCollector held;
  delivery.SetCallback(HeldCollector::Fn, &held);
  for (int i = 0; i < 10; ++i) delivery.Add(std::to_string(i));
  ASSERT_TRUE(held.collector.WaitForCount(1));
  // The running call ends only once Stop has discarded the queue.
  std::thread release([&] {
    // Stop blocks until the running call ends, so the release has to come from a second thread.
    // Ten texts less the one in the callback makes nine; releasing before that count is reached
    // could let the worker deliver "1" as well.
    EXPECT_TRUE(Collector::WaitFor([&] { return delivery.Dropped() == 9; }, 30s));
    held.Release();
  });
  delivery.Stop();  // waits for the running call only
  release.join();
  EXPECT_EQ(held.collector.Texts(), std::vector<std::string>{"0"});
  delivery.Add("after the stop");  // kept until delivery starts again
  // Leaves time for a wrong delivery to show up while the worker is stopped.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(held.collector.Count(), 1u);
  delivery.Start();
  // The three texts are the "0" from before, the loss record for the nine discarded, and the text
  // added while delivery was stopped.
  ASSERT_TRUE(held.collector.WaitForCount(3));
  const auto texts = held.collector.Texts();
  EXPECT_EQ(DroppedIn(texts[1], "Trap"), 9);
  EXPECT_EQ(texts[2], "after the stop");
}

// Replacing a callback or stopping delivery waits for the running call. Made from inside that
// call, the same wait would be for itself, so both have to notice that they run on the delivering
// thread and return.
TEST(RecordDelivery, ACallbackMayReplaceItselfAndStopWithoutDeadlock) {
  RecordDelivery delivery("Trap");
  delivery.Start();
  struct Context {
    RecordDelivery* delivery;
    Collector second;
    std::atomic<int> first_calls{0};
  } context{&delivery, {}, {}};
  delivery.SetCallback(
      [](void* c, const char*) {
        auto* ctx = static_cast<Context*>(c);
        ctx->first_calls++;
        // The new callback takes effect from the next record: "a" is already being handled here,
        // so "b" is the first text the collector sees.
        ctx->delivery->SetCallback(Collector::RecordFn, &ctx->second);
        return true;
      },
      &context);
  delivery.Add("a");
  delivery.Add("b");
  ASSERT_TRUE(context.second.WaitForCount(1));
  EXPECT_EQ(context.first_calls, 1);
  EXPECT_EQ(context.second.Texts(), std::vector<std::string>{"b"});
  // Stopped from inside its own call: it returns, and nothing more is delivered.
  delivery.SetCallback(
      [](void* c, const char*) {
        static_cast<Context*>(c)->delivery->Stop();
        // Counted after Stop, so a total of 2 proves that Stop returned inside its own call.
        static_cast<Context*>(c)->first_calls++;
        return true;
      },
      &context);
  delivery.Add("c");
  delivery.Add("d");
  ASSERT_TRUE(Collector::WaitFor([&] { return context.first_calls == 2; }));
  std::this_thread::sleep_for(50ms);
  // A delivery of "d" would have raised the count to 3. The total includes the single call of the
  // first callback.
  EXPECT_EQ(context.first_calls, 2);
}

// ---------------------------------------------------------------- service manager

class ServiceManagerTest : public ::testing::Test {
 protected:
  // The manager gets a fresh proxy from the factory and owns it, while the proxy only refers to
  // the fixture's control. That lets a test script the control before activation and read its
  // counters afterwards.
  ServiceManagerTest() : manager_([this](const std::string&) { return std::make_unique<Proxy>(control_); }) {
    // A short polling period keeps the waits for a state change in the range of milliseconds.
    manager_.DefaultWaitPeriod = 2ms;
    manager_.StateWaitLimit = 2000ms;
  }

 public:
  // Lets the manager own a control while the test keeps the scripted one.
  struct Proxy : IServiceControl {
    // The reference is not owned, so the scripted control must outlive the manager holding this
    // proxy. The struct is public because the LocalRestart fixture builds proxies from it as well.
    explicit Proxy(FakeServiceControl& c) : c(c) {}
    FakeServiceControl& c;
    std::vector<ServiceEntry> EnumServices() override { return c.EnumServices(); }
    ServiceStatus QueryStatus(const std::string& n) override { return c.QueryStatus(n); }
    void Start(const std::string& n) override { c.Start(n); }
    void Control(const std::string& n, ServiceControlCode code) override { c.Control(n, code); }
    ServiceConfig QueryConfig(const std::string& n) override { return c.QueryConfig(n); }
    void ChangeStartType(const std::string& n, TServiceStartup t) override { c.ChangeStartType(n, t); }
    std::vector<std::string> EnumDependents(const std::string& n) override { return c.EnumDependents(n); }
    // Lock calls end here and do not reach the scripted control, so these tests say nothing about
    // whether or when the manager locks the database.
    void LockDatabase() override {}
    void UnlockDatabase() override {}
    void WaitForChange(const std::string& n, std::chrono::milliseconds l) override { c.WaitForChange(n, l); }
  };

 protected:
  // Declared ahead of the manager, so that it is built first and destroyed last; the manager's
  // proxy refers to it.
  FakeServiceControl control_;
  TServiceManager manager_;
};

TEST_F(ServiceManagerTest, FindsServicesByNameWithoutRegardToCase) {
  control_.Add("BridgeService", TServiceState::ssRunning);
  manager_.SetActive(true);
  // The lookup ignores case, but the name returned keeps the spelling the service was registered
  // with.
  EXPECT_EQ(manager_.GetServiceByName("bridgeservice").ServiceName(), "BridgeService");
  EXPECT_THROW(manager_.GetServiceByName("Other"), ServiceError);
  // With one service in the list, index 0 is valid and 1 is the first index out of range.
  EXPECT_THROW(manager_.GetService(1), ServiceError);
  // The machine name is fixed while the manager is active and may change once it is inactive.
  // Rebuilding the list is the reverse case and needs an active manager.
  EXPECT_THROW(manager_.SetMachineName("far"), ServiceError);
  manager_.SetActive(false);
  EXPECT_NO_THROW(manager_.SetMachineName("far"));
  EXPECT_THROW(manager_.RebuildServicesList(), ServiceError);
}

TEST_F(ServiceManagerTest, StopWithoutTheStopControlFailsBeforeSendingIt) {
  // The running service accepts shutdown but not stop, so the manager has to refuse from the
  // accepted controls alone. The stop counter staying at 0 shows that no control was sent.
  control_.Add("BridgeService", TServiceState::ssRunning, saShutdown);
  manager_.SetActive(true);
  try {
    manager_.GetService(0).ServiceStop(true);
    FAIL() << "no failure";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "Service cannot be Stopped");
  }
  EXPECT_EQ(control_.Get("BridgeService").stops, 0);
}

TEST_F(ServiceManagerTest, WaitsEndOnArrivalOrWithoutProgressOrAtTheLimit) {
  struct Case {
    const char* name;
    int pending_queries;       // <0: never arrives
    bool advance_check_point;
    bool arrives;
  };
  // The four cases cover both ways a wait can go on and both ways it can fail. Sixty pending
  // queries at a nominal 2 ms come to 120 ms, inside the 300 ms limit, whereas a check point that
  // advances without end can be stopped by the limit alone.
  const Case cases[] = {
      {"quick", 3, false, true},
      {"slow with progress", 60, true, true},
      {"stuck without progress", -1, false, false},
      {"progress without end", -1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A control and a manager of its own for each case keep the pending count and the state of one
    // case out of the next.
    FakeServiceControl control;
    control.Add("S", TServiceState::ssStopped);
    control.Get("S").pending_queries = c.pending_queries;
    control.Get("S").advance_check_point = c.advance_check_point;
    TServiceManager manager([&](const std::string&) { return std::make_unique<Proxy>(control); });
    manager.DefaultWaitPeriod = 2ms;
    manager.StateWaitLimit = 300ms;
    manager.SetActive(true);
    const auto start = std::chrono::steady_clock::now();
    if (c.arrives) {
      EXPECT_NO_THROW(manager.GetService(0).ServiceStart(true));
      EXPECT_EQ(manager.GetService(0).State(), TServiceState::ssRunning);
    } else {
      try {
        manager.GetService(0).ServiceStart(true);
        ADD_FAILURE() << "the wait did not end with an error";
      } catch (const ServiceError& e) {
        // A stuck service and one that passes the limit end with the same message, so the text
        // does not tell the two apart.
        EXPECT_STREQ(e.what(), "Service did not react within timeframe given");
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // bounded, not for ever
    }
  }
}

// Read-only look at the real service manager, where one runs.
TEST(SystemdServiceControl, ListsServicesWithTheirStates) {
  // systemd creates this directory when it runs as the init system, which makes it the usual test
  // for its presence.
  if (!std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "no systemd on this machine";
  TServiceManager manager;
  manager.SetActive(true);
  ASSERT_GT(manager.ServiceCount(), 0);
  // The upper-case name also puts the lookup without regard to case to the test on a real list.
  TServiceInfo& journal = manager.GetServiceByName("SYSTEMD-JOURNALD");
  journal.Live = true;
  EXPECT_EQ(journal.State(), TServiceState::ssRunning);
}

// ---------------------------------------------------------------- local restart through the module

class LocalRestart : public ::testing::Test {
 protected:
  LocalRestart() {
    ModuleOptions options;
    options.open_listener = false;
    // The factory captures the fixture, so the module may use it only while control_ exists.
    options.service_control = [this](const std::string&) {
      return std::make_unique<ServiceManagerTest::Proxy>(control_);
    };
    options.service_wait_period = 2ms;
    // The module reads the same secret the fake server was built with, so a local connect needs no
    // password.
    options.local_secret_files = {folder_.Folder() / "Portvane.secret"};
    module_ = std::make_unique<TPortdeckMainModule>(std::move(options));
  }
  std::string ConnectArg(const std::string& service) {
    // The service name is spliced in without escaping, so it must hold no quotes or backslashes.
    // An empty name asks for the module's default.
    return "{\"HostName\":\"127.0.0.1\",\"Port\":\"" + std::to_string(server_.Port()) + "\",\"ServiceName\":\"" +
           service + "\"}";
  }

  // The order of these members matters: the server's initializer reads the folder's secret, and
  // the module comes last so that it is destroyed first, while the server and the control it uses
  // still exist.
  SecretFolder folder_;
  FakeManagementServer server_{folder_.Secret()};
  FakeServiceControl control_;
  std::unique_ptr<TPortdeckMainModule> module_;
};

TEST_F(LocalRestart, StopsAndStartsTheServiceAndLeavesTheModuleDisconnected) {
  control_.Add("BridgeService", TServiceState::ssRunning);
  ASSERT_TRUE(module_->ConnectHost(ConnectArg(""))) << module_->LastFailure();
  // The argument names no service, so the name held from ConnectHost applies, here the default
  // BridgeService.
  EXPECT_TRUE(module_->RestartService("{}"));
  EXPECT_EQ(control_.Get("BridgeService").stops, 1);
  EXPECT_EQ(control_.Get("BridgeService").starts, 1);
  EXPECT_FALSE(module_->Connected());
  // The server sees its sessions close on its own threads, so their number is waited for rather
  // than read once.
  EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return server_.OpenSessions() == 0; }));
}

TEST_F(LocalRestart, AStoppedServiceIsOnlyStarted) {
  // The registered spelling differs from the requested one, so this also covers matching without
  // regard to case on the restart path.
  control_.Add("bridgeservice", TServiceState::ssStopped);
  ASSERT_TRUE(module_->ConnectHost(ConnectArg("BridgeService")));
  EXPECT_TRUE(module_->RestartService("{}"));
  EXPECT_EQ(control_.Get("bridgeservice").stops, 0);
  EXPECT_EQ(control_.Get("bridgeservice").starts, 1);
}

TEST_F(LocalRestart, AMissingServiceFailsWithItsNameAndKeepsTheConnection) {
  control_.Add("SomethingElse", TServiceState::ssRunning);
  ASSERT_TRUE(module_->ConnectHost(ConnectArg("")));
  try {
    module_->RestartService("{}");
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    // The service name in the message is the default filled in for the empty ServiceName. The
    // comparison is byte for byte, including the Chinese quotation marks.
    EXPECT_STREQ(e.what(), "未发现Bridge服务“BridgeService”。");
  }
  // The missing service is a failure before anything was restarted, so the caller keeps a usable
  // connection, unlike after a successful restart.
  EXPECT_TRUE(module_->Connected());
}

TEST_F(LocalRestart, ConnectParametersGetTheirDefaultsAndABoundedTimeout) {
  ASSERT_TRUE(module_->ConnectHost(ConnectArg("")));
  const auto params = module_->Params();
  EXPECT_EQ(params.host_name, "127.0.0.1");
  EXPECT_EQ(params.service_name, "BridgeService");
  EXPECT_EQ(params.app_name, "BridgeManager");
  // The connect text gives no timeout, so this is the default that keeps a connect from waiting
  // without end.
  EXPECT_EQ(params.connect_timeout_ms, 5000);
  // Whether a service answers on 40808 here does not matter: the parameters do.
  (void)module_->ConnectHost("{\"HostName\":\"\",\"Port\":\"\",\"ServiceName\":\"\",\"Password\":\"x\"}");
  const auto defaults = module_->Params();
  EXPECT_EQ(defaults.host_name, "127.0.0.1");
  EXPECT_EQ(defaults.port, "40808");
  EXPECT_EQ(defaults.password, "*");  // held, never shown
}

TEST_F(LocalRestart, CommandsArePreparedOncePerProxy) {
  server_.SetHandler([](const std::string&, const Json&, FakeManagementServer::Callbacks&) -> Json { return "{}"; });
  ASSERT_TRUE(module_->ConnectHost(ConnectArg("")));
  // Connecting prepares nothing; a command is prepared at the first call of its method and reused
  // by the second.
  EXPECT_EQ(module_->PreparedCommands(), 0);
  module_->GetDeviceList("{}");
  module_->GetDeviceList("{}");
  EXPECT_EQ(module_->PreparedCommands(), 1);
  // The empty text reconnects with the held parameters. The commands belonged to the old proxy, so
  // the count starts again at 0.
  ASSERT_TRUE(module_->ConnectHost(""));
  EXPECT_EQ(module_->PreparedCommands(), 0);
}

// ---------------------------------------------------------------- device search bounds

class DeviceSearchBound : public LocalRestart {
 protected:
  DeviceSearchBound() {
    ModuleOptions options;
    options.open_listener = false;
    options.local_secret_files = {folder_.Folder() / "Portvane.secret"};
    options.device_search_timeout_ms = 1000;
    // Replaces the module built by the base fixture, which has no 1000 ms search bound. The server
    // and the secret folder stay the same.
    module_ = std::make_unique<TPortdeckMainModule>(std::move(options));
    // The service reports one tick, then stalls until the test lets it go.
    server_.SetHandler([ticks = ticks_, released = released_](const std::string& method, const Json& params,
                                                              FakeManagementServer::Callbacks& cb) -> Json {
      // Other methods are answered at once, so the search alone stalls.
      if (method != "TDSBridgeManager.SearchDevices") return true;
      // The second parameter carries the name under which the client registered its callback; the
      // first is the search text.
      cb.Invoke(params.at(1).get<std::string>(), "{}");
      ++*ticks;
      // The 60 s limit ends the stall even when a test fails before it sets the flag.
      FakeManagementServer::WaitFor([released] { return released->load(); }, 60s);
      return nullptr;
    });
  }
  // A derived destructor runs before the base members are destroyed, so the handler is let go
  // before the server is torn down.
  ~DeviceSearchBound() override { *released_ = true; }

  // Runs a search on a thread of its own; its failure text, or "" when it ended normally.
  std::future<std::string> Search(PortdeckTextFn callback = nullptr, void* context = nullptr) {
    // The future of std::async waits for its thread when destroyed, so the search cannot outlive
    // the fixture it uses through this.
    return std::async(std::launch::async, [this, callback, context] {
      try {
        module_->SearchBridgeDevices("{}", callback, context);
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  }

  // Shared with the server's handler, which may outlive the test's body.
  std::shared_ptr<std::atomic<int>> ticks_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(DeviceSearchBound, AStalledServiceEndsTheSearchAfterItsBound) {
  ASSERT_TRUE(module_->ConnectHost(ConnectArg(""))) << module_->LastFailure();
  auto search = Search();
  // Thirty seconds is far above the 1 s bound, so a slow machine passes while a search without a
  // bound is still caught.
  ASSERT_EQ(search.wait_for(30s), std::future_status::ready) << "the search still waits";
  EXPECT_NE(search.get().find("in time"), std::string::npos);
  // One tick means the search reached the service once and was not repeated after the time-out.
  EXPECT_EQ(*ticks_, 1);
  EXPECT_TRUE(module_->Connected());  // the module's own connection is untouched
}

TEST_F(DeviceSearchBound, TheFrontEndsOwnCallbackTimeDoesNotCount) {
  server_.SetHandler([](const std::string&, const Json& params, FakeManagementServer::Callbacks& cb) -> Json {
    for (int i = 0; i < 3; ++i) cb.Invoke(params.at(1).get<std::string>(), "{}");
    return nullptr;
  });
  ASSERT_TRUE(module_->ConnectHost(ConnectArg("")));
  // Three calls of 600 ms each: longer together than the 1000 ms bound.
  auto slow = [](void*, const char*) { std::this_thread::sleep_for(600ms); };
  auto search = Search(slow);
  ASSERT_EQ(search.wait_for(30s), std::future_status::ready);
  // An empty text means a normal end: 1800 ms spent in the callback did not use up the 1000 ms
  // allowed for waiting on the service.
  EXPECT_EQ(search.get(), "");
}

TEST_F(DeviceSearchBound, DisconnectHostEndsARunningSearch) {
  // Without a bound of its own, only DisconnectHost can end this search.
  ModuleOptions options;
  options.open_listener = false;
  options.local_secret_files = {folder_.Folder() / "Portvane.secret"};
  // A negative value switches the bound off.
  options.device_search_timeout_ms = -1;
  module_ = std::make_unique<TPortdeckMainModule>(std::move(options));
  ASSERT_TRUE(module_->ConnectHost(ConnectArg("")));
  auto search = Search();
  // The tick shows that the search is under way at the service; a disconnect before that could end
  // it for another reason.
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return *ticks_ == 1; }));
  EXPECT_TRUE(module_->DisconnectHost(""));
  ASSERT_EQ(search.wait_for(10s), std::future_status::ready) << "DisconnectHost did not end the search";
  EXPECT_EQ(search.get(), "SearchBridgeDevices: ended by DisconnectHost");
}

}  // namespace
}  // namespace pv::portdeck::testing
