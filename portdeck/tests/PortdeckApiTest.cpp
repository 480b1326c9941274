// The library through its C interface against a management server over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <set>
#include <thread>

#include "FakeManagementServer.h"
#include "TestSupport.h"
#include "portdeck.h"
#include "pv/JSONFunc.h"

namespace pv::portdeck::testing {
namespace {

using namespace std::chrono_literals;

// Copies the text before freeing it, because the caller owns what the library returns. NULL
// becomes "<null>", which keeps a failed call apart from an empty answer.
std::string Take(char* text) {
  std::string copy = text ? text : "<null>";
  PortdeckFree(text);
  return copy;
}

// The extra text goes in just before the closing brace, so it has to begin with a comma, as in
// ,"Password":"x". Nothing is escaped here.
std::string ConnectArg(const std::string& host, uint16_t port, const std::string& extra = "") {
  return "{\"HostName\":\"" + host + "\",\"Port\":\"" + std::to_string(port) + "\",\"ServiceName\":\"\"" + extra + "}";
}

class PortdeckApi : public ::testing::Test {
 protected:
  // The C interface has no handle, so callbacks and connection belong to the whole process and
  // would carry over into the next test. This runs before the fixture's members are destroyed, so
  // the server still exists for the disconnect.
  void TearDown() override {
    RegMonitorEvent(nullptr, nullptr);
    RegTrapEvent(nullptr, nullptr);
    DisconnectHost("");
  }
  // An empty host with no password stands for the local service, reached with the local secret.
  bool ConnectLocal() { return ConnectHost(ConnectArg("", server_.Port()).c_str()); }

  // The folder has to come before the server, whose initializer reads the secret from it.
  SecretFolder folder_;
  FakeManagementServer server_{folder_.Secret()};
};

TEST_F(PortdeckApi, ConnectWithEmptyValuesUsesTheLocalDefaultsAndTheLocalSecret) {
  ASSERT_TRUE(ConnectLocal()) << PortdeckLastError();
  // Registrations may reach the server after ConnectHost has returned, so they are waited for.
  // Once both are there, the session count further down is settled.
  EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Trap") == 1; }));
  EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Monitoring") == 1; }));
  EXPECT_EQ(server_.ClientApps(), 1);
  ASSERT_FALSE(server_.AppNames().empty());
  EXPECT_EQ(server_.AppNames().front(), "BridgeManager");
  // Main session plus one session per callback channel.
  EXPECT_EQ(server_.OpenSessions(), 3);
}

TEST_F(PortdeckApi, PasswordAuthenticatesARemoteLookingHost) {
  // 127.0.0.2 is loopback but not "local" by name: only the given password can work.
  FakeManagementServer remote(folder_.Secret(), "127.0.0.2");
  EXPECT_FALSE(ConnectHost(ConnectArg("127.0.0.2", remote.Port()).c_str()));
  EXPECT_NE(std::string(PortdeckLastError()).find("no secret"), std::string::npos) << PortdeckLastError();
  // The same secret now works because it is given as the password; the host name decides whether
  // the local one is looked up.
  ASSERT_TRUE(ConnectHost(ConnectArg("127.0.0.2", remote.Port(), ",\"Password\":\"" + folder_.Secret() + "\"").c_str()))
      << PortdeckLastError();
  EXPECT_EQ(remote.ClientApps(), 1);
}

TEST_F(PortdeckApi, FailedConnectLeavesNoSessionBehind) {
  struct Case {
    const char* name;
    std::string arg;
  };
  // The cases fail at different stages: the first at the server's authentication, the next two
  // while the text is read, and the last on a port number nobody can be reached at.
  const Case cases[] = {
      {"wrong password", ConnectArg("", server_.Port(), ",\"Password\":\"not-the-secret\"")},
      {"missing Port", "{\"HostName\":\"127.0.0.1\",\"ServiceName\":\"\"}"},
      {"not an object", "[1,2]"},
      {"bad port", ConnectArg("", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an open connection, so the failed connect has something to close.
    ASSERT_TRUE(ConnectLocal()) << PortdeckLastError();
    EXPECT_FALSE(ConnectHost(c.arg.c_str()));
    EXPECT_STRNE(PortdeckLastError(), "");
    // The connection that was open before is closed, and nothing half-open stays.
    EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return server_.OpenSessions() == 0; }));
    EXPECT_EQ(server_.ClientApps(), 0);
  }
  // Of the four cases only the wrong password got as far as authentication; the others failed
  // without presenting one.
  EXPECT_EQ(server_.FailedAuthentications(), 1);
}

TEST_F(PortdeckApi, ConnectToASilentServiceIsBoundedByTheConnectTimeout) {
  FakeManagementServer silent(folder_.Secret(), "127.0.0.2", /*silent=*/true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ConnectHost(ConnectArg("127.0.0.2", silent.Port(), ",\"Password\":\"x\"").c_str()));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower limit shows that a real wait ended the connect and not an early refusal. It lies a
  // little under the default time-out of 5000 ms to allow for timer slack.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 20s);  // a wait without the time-out lasts for ever
  EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return silent.OpenSessions() == 0; }));
}

TEST_F(PortdeckApi, ServerMethodsPassTheirTextsThroughUnchanged) {
  server_.SetHandler([](const std::string& method, const Json& params, FakeManagementServer::Callbacks&) -> Json {
    const std::string arg = params.empty() ? "" : params[0].get<std::string>();
    const auto* info = protocol::FindServerMethod(method);
    // Boolean methods answer false exactly when the argument contains the quoted word "no", so one
    // handler serves both outcomes.
    if (info->result == protocol::ResultKind::kBoolean) return arg.find("\"no\"") == std::string::npos;
    // Text methods echo the method's name and the argument. Dumping the argument as JSON escapes
    // its quotes, so the answer stays valid JSON and shows what arrived.
    return "{\"Answer\":\"" + method + "\",\"Arg\":" + Json(arg).dump() + "}";
  });
  ASSERT_TRUE(ConnectLocal()) << PortdeckLastError();
  // The umlaut checks that text outside ASCII survives the way there and back.
  const std::string arg = "{\"PortName\":\"COM5\",\"Text\":\"ü\"}";
  struct BoolCase {
    const char* method;
    bool (*fn)(const char*);
  };
  const BoolCase bools[] = {{"CreateBridge", CreateBridge},
                            {"DeleteBridge", DeleteBridge},
                            {"DeleteLogs", DeleteLogs},
                            {"CreateDevice", CreateDevice},
                            {"DeleteDevice", DeleteDevice},
                            {"StartBridgeMonitoring", StartBridgeMonitoring},
                            {"StopBridgeMonitoring", StopBridgeMonitoring},
                            {"SetBridgeServiceProperties", SetBridgeServiceProperties},
                            {"RestoreFactorySettings", RestoreFactorySettings}};
  for (const BoolCase& c : bools) {
    SCOPED_TRACE(c.method);
    EXPECT_TRUE(c.fn(arg.c_str())) << PortdeckLastError();
    EXPECT_FALSE(c.fn("{\"no\":\"no\"}"));
    // An answered call clears the last error, which lets a caller tell a false answer from a
    // failure by the empty text.
    EXPECT_STREQ(PortdeckLastError(), "");  // a false answer is no failure
    // The loop has just made two calls, so the one carrying the real argument is the last but one.
    const auto call = server_.Calls()[server_.Calls().size() - 2];
    EXPECT_EQ(call.method, std::string("TDSBridgeManager.") + c.method);
    EXPECT_EQ(call.params, Json::array({arg}));
  }
  struct TextCase {
    const char* method;
    char* (*fn)(const char*);
  };
  const TextCase texts[] = {{"GetLogs", GetLogs},
                            {"GetDeviceList", GetDeviceList},
                            {"GetRealPortList", GetRealPortList},
                            {"GetVirtualPortList", GetVirtualPortList},
                            {"GetBridgeServiceProperties", GetBridgeServiceProperties},
                            {"GetHostIPs", GetHostIPs}};
  for (const TextCase& c : texts) {
    SCOPED_TRACE(c.method);
    const std::string full = std::string("TDSBridgeManager.") + c.method;
    // The expected text is built as the handler builds it, so a change on either leg of the trip
    // shows.
    EXPECT_EQ(Take(c.fn(arg.c_str())), "{\"Answer\":\"" + full + "\",\"Arg\":" + Json(arg).dump() + "}");
    EXPECT_EQ(server_.Calls().back().params, Json::array({arg}));
  }
  EXPECT_EQ(Take(GetAllPortList()), "{\"Answer\":\"TDSBridgeManager.GetAllPortList\",\"Arg\":\"\"}");
  // A method without an argument sends an empty array, which is not the same as an array holding
  // one empty text.
  EXPECT_EQ(server_.Calls().back().params, Json::array());
  // A NULL text travels as the empty text.
  EXPECT_TRUE(CreateBridge(nullptr));
  EXPECT_EQ(server_.Calls().back().params, Json::array({""}));
}

TEST_F(PortdeckApi, AFailureOfTheServiceReachesTheCallerWithItsMessage) {
  server_.SetHandler([](const std::string&, const Json&, FakeManagementServer::Callbacks&) -> Json {
    // An exception in the handler travels back as the service's failure. The quotes in it check
    // that the message is escaped and restored on the way.
    throw std::runtime_error("PortName \"COM9\" is unknown");
  });
  ASSERT_TRUE(ConnectLocal());
  EXPECT_FALSE(DeleteBridge("{\"PortName\":\"COM9\"}"));
  EXPECT_STREQ(PortdeckLastError(), "PortName \"COM9\" is unknown");
  // Boolean methods report a failure as false and text methods as NULL; both leave the message in
  // PortdeckLastError.
  EXPECT_EQ(GetLogs("{}"), nullptr);
  EXPECT_STREQ(PortdeckLastError(), "PortName \"COM9\" is unknown");
}

TEST_F(PortdeckApi, AnAnswerLargerThanAnyRequestReachesTheCaller) {
  // Stored logs of a busy service: more than the 16 MiB that bound a request.
  const std::string logs =
      Json::array({Json{{"LogID", "1"}, {"Data", {{"Message", std::string(protocol::kMaxMessageSize, 'x')}}}}}).dump();
  // The padding alone is as long as the largest message allowed, so with the JSON around it the
  // answer is certain to exceed that size.
  server_.SetHandler([&logs](const std::string&, const Json&, FakeManagementServer::Callbacks&) -> Json { return logs; });
  ASSERT_TRUE(ConnectLocal());
  char* answer = GetLogs("{}");
  ASSERT_NE(answer, nullptr) << PortdeckLastError();
  // Compares the contents, since one side is a std::string. EXPECT_EQ would print both texts on a
  // mismatch, more than 16 MiB each.
  EXPECT_TRUE(answer == logs);
  PortdeckFree(answer);
}

TEST_F(PortdeckApi, AServerMethodReconnectsWithTheLastParameters) {
  ASSERT_TRUE(ConnectLocal());
  // NULL is accepted just like the empty text.
  ASSERT_TRUE(DisconnectHost(nullptr));
  EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return server_.OpenSessions() == 0; }));
  EXPECT_TRUE(DisconnectHost(nullptr));  // disconnected already: nothing changes
  // The call finds no connection and opens one with the parameters of the last ConnectHost. One
  // client application and a new Trap registration show that the connection is a full one,
  // channels included.
  EXPECT_TRUE(DeleteBridge("{}")) << PortdeckLastError();
  EXPECT_EQ(server_.ClientApps(), 1);
  EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Trap") == 1; }));
  // An empty text reopens with the parameters held.
  EXPECT_TRUE(ConnectHost(""));
  // Both counts are checked in one condition, because sessions of the old and the new connection
  // may overlap for a moment.
  EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return server_.ClientApps() == 1 && server_.OpenSessions() == 3; }));
}

TEST_F(PortdeckApi, AMethodAfterTheServiceWentAwayFailsAndConnectHostReopens) {
  std::string secret = folder_.Secret();
  // A server of the test's own, since the fixture's cannot be taken away in the middle of a test.
  auto server = std::make_unique<FakeManagementServer>(secret);
  const uint16_t port = server->Port();
  ASSERT_TRUE(ConnectHost(ConnectArg("", port).c_str()));
  server.reset();
  EXPECT_FALSE(DeleteBridge("{}"));
  EXPECT_STRNE(PortdeckLastError(), "");
  // The held parameters still name the port of the server that is gone, so opening again fails too
  // and leaves a message.
  EXPECT_FALSE(ConnectHost(""));
  EXPECT_STRNE(PortdeckLastError(), "");
}

TEST_F(PortdeckApi, ConnectingTwiceLeavesOneRegistrationPerChannel) {
  ASSERT_TRUE(ConnectLocal());
  ASSERT_TRUE(ConnectLocal());
  // Waiting for three sessions first makes sure that those of the first connection are gone. Only
  // then do the counts of 1 mean that nothing was registered twice.
  EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return server_.OpenSessions() == 3; }));
  EXPECT_EQ(server_.Registrations("Trap"), 1);
  EXPECT_EQ(server_.Registrations("Monitoring"), 1);
  EXPECT_EQ(server_.ClientApps(), 1);
}

// The time is fixed, so the same id and number give the same bytes and records can be compared as
// whole strings.
std::string Record(const std::string& id, int n) {
  return "{\"CallbackId\":\"" + id + "\",\"DataClass\":\"BridgeTrap\",\"Event\":\"E\",\"Data\":{\"N\":" +
         std::to_string(n) + ",\"Time\":\"10:00:00 000\"}}";
}

TEST_F(PortdeckApi, PushedRecordsReachTheirCallbackInOrderAndUnchanged) {
  Collector monitor, trap;
  RegMonitorEvent(Collector::RecordFn, &monitor);
  RegTrapEvent(Collector::RecordFn, &trap);
  ASSERT_TRUE(ConnectLocal());
  constexpr int kCount = 200;
  // Trap records are pushed from a second thread so that both channels are busy at the same time.
  std::thread trap_pusher([&] {
    for (int i = 0; i < kCount; ++i) server_.Push("Trap", Record("Trap", i));
  });
  for (int i = 0; i < kCount; ++i) server_.Push("Monitoring", Record("Monitoring", i));
  // Joined before the trailing records are pushed, so that the final Trap record really is the
  // last on its channel.
  trap_pusher.join();
  // Routed by the record's own id; "Log" and non-objects are ignored.
  server_.Push("Trap", Record("Monitoring", kCount));
  server_.Push("Trap", Record("Log", -1));
  server_.Push("Monitoring", "[1]");
  // The lower-case id checks that routing ignores case while the text itself arrives unchanged.
  server_.Push("Monitoring", Record("monitoring", kCount + 1));
  server_.Push("Trap", Record("Trap", kCount));  // last on its channel: the ones before it are routed
  // The monitoring kind gets its 200 records, the one sent over the trap channel and the
  // lower-case one, 202 in all. The trap kind gets 200 and the closing one, 201.
  ASSERT_TRUE(monitor.WaitForCount(kCount + 2));
  ASSERT_TRUE(trap.WaitForCount(kCount + 1));
  // The record that the trap channel routed to the monitoring kind may come at
  // any point: the two channels are read side by side.
  std::vector<std::string> monitored = monitor.Texts();
  const auto crossed = std::find(monitored.begin(), monitored.end(), Record("Monitoring", kCount));
  ASSERT_NE(crossed, monitored.end());
  // With the crossed record taken out, what remains came over a single channel and can be checked
  // by position.
  monitored.erase(crossed);
  const auto trapped = trap.Texts();
  ASSERT_EQ(monitored.size(), kCount + 1u);
  ASSERT_EQ(trapped.size(), kCount + 1u);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(monitored[i], Record("Monitoring", i));
    EXPECT_EQ(trapped[i], Record("Trap", i));
  }
  EXPECT_EQ(monitored[kCount], Record("monitoring", kCount + 1));
  // One thread per kind, none of them the caller's.
  std::set<std::thread::id> monitor_threads(monitor.threads.begin(), monitor.threads.end());
  EXPECT_EQ(monitor_threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(PortdeckApi, RecordsWithoutACallbackAreDroppedNotKept) {
  Collector trap;
  RegTrapEvent(Collector::RecordFn, &trap);
  ASSERT_TRUE(ConnectLocal());
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Monitoring") == 1; }));
  server_.Push("Monitoring", Record("Monitoring", 1));
  // Routed after the first one by the same channel: once it is seen, the first was queued.
  server_.Push("Monitoring", Record("Trap", 1));
  // The Trap record follows the Monitoring record on one channel, so its arrival proves that the
  // earlier one was routed while no callback was set.
  ASSERT_TRUE(trap.WaitForCount(1));
  // Taken and dropped by the worker, or, when it is still queued, discarded and
  // counted by the disconnect: either way it is not kept for a later callback.
  ASSERT_TRUE(DisconnectHost(""));
  Collector monitor;
  RegMonitorEvent(Collector::RecordFn, &monitor);
  ASSERT_TRUE(ConnectLocal());
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Monitoring") == 1; }));
  server_.Push("Monitoring", Record("Monitoring", 2));
  // Waits for the last text and not for a number of texts, because one or two may arrive depending
  // on where the first record was when the disconnect came.
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] {
    const auto texts = monitor.Texts();
    return !texts.empty() && texts.back() == Record("Monitoring", 2);
  }));
  std::vector<std::string> texts = monitor.Texts();
  // Two texts mean that the disconnect found the record still queued. The first must then be a
  // loss record for exactly that one, and without it both outcomes leave the same list.
  if (texts.size() == 2) {
    const std::optional<Json> loss = TJSONFunc::ParseJSONObject(texts.front());
    ASSERT_TRUE(loss);
    EXPECT_EQ(TJSONFunc::GetString(*loss, "DataClass"), "RecordLoss");
    EXPECT_EQ(TJSONFunc::GetInteger((*loss)["Data"], "Dropped"), 1);
    texts.erase(texts.begin());
  }
  EXPECT_EQ(texts, std::vector<std::string>{Record("Monitoring", 2)});
}

// A callback that blocks until released, counting its calls.
struct Gate {
  // Guards open and entered. The counter of finished calls is atomic because tests read it without
  // the lock.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;
  std::atomic<int> calls{0};
  static bool Fn(void* context, const char*) {
    auto* gate = static_cast<Gate*>(context);
    std::unique_lock lock(gate->mutex);
    // Raised before the wait, while calls is raised after it: entered at 1 with calls at 0 means
    // that a call is blocked inside.
    ++gate->entered;
    gate->changed.notify_all();
    // Waiting gives up the mutex, so Release can take it. The gate stays open afterwards, and
    // later calls pass straight through.
    gate->changed.wait(lock, [&] { return gate->open; });
    gate->calls++;
    return true;
  }
  void Release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lock(mutex);
    // Gives up after 5 s and returns false, so a callback that is not called fails the test
    // instead of hanging it.
    return changed.wait_for(lock, 5s, [&] { return entered > 0; });
  }
};

TEST_F(PortdeckApi, ReplacingACallbackWaitsForItsRunningCall) {
  Gate gate;
  RegTrapEvent(Gate::Fn, &gate);
  ASSERT_TRUE(ConnectLocal());
  // The push needs a registered channel to go to, and the registration may lag behind ConnectHost.
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Trap") == 1; }));
  server_.Push("Trap", Record("Trap", 1));
  server_.Push("Trap", Record("Trap", 2));
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<bool> replaced{false};
  Collector next;
  // The replacement blocks until the old call ends, so it runs on its own thread while this one
  // holds the gate.
  std::thread replacer([&] {
    RegTrapEvent(Collector::RecordFn, &next);
    replaced = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(replaced);  // the old callback still runs
  gate.Release();
  replacer.join();
  const int old_calls = gate.calls;
  // Exactly one call: the second record was queued all along but must not go to the callback being
  // replaced.
  EXPECT_EQ(old_calls, 1);
  ASSERT_TRUE(next.WaitForCount(1));  // the second record goes to the new callback
  EXPECT_EQ(next.Texts().front(), Record("Trap", 2));
  // Nothing may touch the old context once the replacement has returned, since a caller is then
  // free to destroy it.
  EXPECT_EQ(gate.calls, old_calls);
}

TEST_F(PortdeckApi, DisconnectReturnsOnlyOnceNoRecordCallbackRuns) {
  std::atomic<int> calls{0};
  std::atomic<bool> in_call{false};
  struct Slow {
    std::atomic<int>* calls;
    std::atomic<bool>* in_call;
  } slow{&calls, &in_call};
  RegMonitorEvent(
      [](void* context, const char*) {
        auto* s = static_cast<Slow*>(context);
        // The flag spans the whole body of the callback, so seeing it clear after DisconnectHost
        // means that no call was cut off from the wait.
        s->in_call->store(true);
        std::this_thread::sleep_for(2ms);
        s->calls->fetch_add(1);
        s->in_call->store(false);
        return true;
      },
      &slow);
  ASSERT_TRUE(ConnectLocal());
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Monitoring") == 1; }));
  // Fifty calls of at least 2 ms take 100 ms or more, so the disconnect arrives while records are
  // still waiting.
  for (int i = 0; i < 50; ++i) server_.Push("Monitoring", Record("Monitoring", i));
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return calls > 0; }));
  ASSERT_TRUE(DisconnectHost(""));
  EXPECT_FALSE(in_call);
  const int after = calls;
  std::this_thread::sleep_for(50ms);
  // The count standing still for 50 ms shows that the queued records were not delivered after the
  // return.
  EXPECT_EQ(calls, after);
}

TEST_F(PortdeckApi, OneWorkerPerKindAcrossFastReconnects) {
  struct Watch {
    std::atomic<int> active{0};
    std::atomic<int> overlaps{0};
    Collector seen;
  } watch;
  RegTrapEvent(
      [](void* context, const char* json) {
        auto* w = static_cast<Watch*>(context);
        // fetch_add returns the value before the increment, so anything but 0 means that another
        // call was already running.
        if (w->active.fetch_add(1) != 0) w->overlaps++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        w->seen.Add(json);
        w->active.fetch_sub(1);
        return true;
      },
      &watch);
  ASSERT_TRUE(ConnectLocal());
  int pushed = 0;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Trap") == 1; }));
    for (int i = 0; i < 20; ++i) server_.Push("Trap", Record("Trap", pushed++));
    // Reconnects at once while records of this round may still be queued, the moment at which a
    // second worker could overlap with the first.
    ASSERT_TRUE(ConnectHost("")) << PortdeckLastError();
  }
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Trap") == 1; }));
  // One more record on the final connection marks the end of the stream; once it is seen,
  // everything delivered before it can be checked.
  server_.Push("Trap", Record("Trap", pushed));
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] {
    const auto texts = watch.seen.Texts();
    return !texts.empty() && texts.back() == Record("Trap", pushed);
  }));
  EXPECT_EQ(watch.overlaps, 0);
  // Records still unread when their channel closed are gone; the rest keep their order.
  int last = -1;
  for (const std::string& text : watch.seen.Texts()) {
    const int n = TJSONFunc::GetInteger((*TJSONFunc::ParseJSONObject(text))["Data"], "N");
    // Gaps are allowed, but the numbers must rise strictly. A repeated or smaller number would
    // mean a double delivery or a broken order.
    EXPECT_GT(n, last);
    last = n;
  }
}

// ---------------------------------------------------------------- callbacks that call the library

bool Ignore(void*, const char*) { return true; }

TEST_F(PortdeckApi, CallbacksOfBothKindsMayCallTheLibraryAtOnce) {
  enum class Call { kRegTrap, kRegMonitor, kDisconnect };
  struct Case {
    const char* name;
    Call monitor;
    Call trap;
  };
  const Case cases[] = {
      {"each re-registers the other kind", Call::kRegTrap, Call::kRegMonitor},
      {"both disconnect", Call::kDisconnect, Call::kDisconnect},
      {"one disconnects, the other re-registers", Call::kDisconnect, Call::kRegMonitor},
  };
  // Both callbacks wait until the other runs too, then make their call.
  struct Both {
    // The mutex and the count form a meeting point, so that the two library calls overlap instead
    // of running one after the other.
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    std::atomic<int> done{0};
    Call monitor, trap;
    void Make(Call call) {
      {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        // Goes on after 5 s even alone, so a callback whose partner does not arrive still makes
        // its call.
        changed.wait_for(lock, 5s, [&] { return inside >= 2; });
      }
      // The lock is released by now; held across the library call, it could block the other
      // callback and cause the very deadlock looked for.
      switch (call) {
        // Replacing a callback waits for its running call. With each callback replacing the
        // other's, both would wait for each other for ever unless the library breaks the circle.
        case Call::kRegTrap: RegTrapEvent(Ignore, nullptr); break;
        case Call::kRegMonitor: RegMonitorEvent(Ignore, nullptr); break;
        case Call::kDisconnect: DisconnectHost(""); break;
      }
      done++;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    both.monitor = c.monitor;
    both.trap = c.trap;
    RegMonitorEvent([](void* b, const char*) { static_cast<Both*>(b)->Make(static_cast<Both*>(b)->monitor); return true; },
                    &both);
    RegTrapEvent([](void* b, const char*) { static_cast<Both*>(b)->Make(static_cast<Both*>(b)->trap); return true; },
                 &both);
    ASSERT_TRUE(ConnectLocal()) << PortdeckLastError();
    ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Monitoring") == 1; }));
    server_.Push("Monitoring", Record("Monitoring", 1));
    server_.Push("Trap", Record("Trap", 1));
    // A deadlock shows up here as a missed limit with the case's name. The count is raised after
    // the library call, so 2 means that both calls returned.
    EndsWithin(20s, std::string("the callbacks' calls (") + c.name + ")", [&] {
      while (both.done < 2) std::this_thread::sleep_for(2ms);
    });
    // The callbacks point at the local context of this round, so they must be cleared before it
    // goes out of scope.
    EndsWithin(20s, "clearing the callbacks", [] {
      RegMonitorEvent(nullptr, nullptr);
      RegTrapEvent(nullptr, nullptr);
    });
  }
}

// Checks a stream of one kind of numbered records (first number 0) with loss
// records in it: each gap in the numbers is told by the loss records before
// it. Returns the next number expected: records delivered plus counted.
int64_t Accounted(const std::vector<std::string>& texts, int64_t* losses = nullptr) {
  // expected is the next number due and pending the losses told since the last record. After
  // record 0, expected is 1; a loss of 15 sets pending to 15, and record 16 then fits because 1 +
  // 15 is 16. expected moves on to 17 and pending returns to 0.
  int64_t expected = 0, pending = 0;
  for (const std::string& text : texts) {
    const std::optional<Json> record = TJSONFunc::ParseJSONObject(text);
    if (!record) continue;
    if (TJSONFunc::GetString(*record, "DataClass") == "RecordLoss") {
      pending += TJSONFunc::GetInteger((*record)["Data"], "Dropped");
      if (losses) ++*losses;
      continue;
    }
    const int64_t n = TJSONFunc::GetInteger((*record)["Data"], "N");
    EXPECT_EQ(n, expected + pending) << "a gap that no loss record told";
    // Continues from the number actually seen, so one unexplained gap gives one failure and not
    // one for each later record.
    expected = n + 1;
    pending = 0;
  }
  // Losses told after the last record are part of the total too.
  return expected + pending;
}

// The padding sets the size of a record without touching its number, which lets a test exceed a
// byte bound with few records.
std::string PaddedRecord(const std::string& id, int n, size_t pad) {
  return "{\"CallbackId\":\"" + id + "\",\"DataClass\":\"BridgeMonitor\",\"Event\":\"E\",\"Data\":{\"N\":" +
         std::to_string(n) + ",\"Pad\":\"" + std::string(pad, 'p') + "\"}}";
}

TEST_F(PortdeckApi, AStalledCallbackLosesOnlyTheOldestRecordsAndIsToldHowMany) {
  struct Case {
    const char* name;
    int count;
    size_t pad;
    bool loses;
  };
  // The first case has many small records, the second about 10 MB of padding in only 2500 records.
  // Losing records in the second alone shows which measure the queue goes by.
  const Case cases[] = {
      {"more records than a count bound would keep, within the byte bound", 15000, 0, false},
      {"more bytes than the byte bound", 2500, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldCollector held;
    RegMonitorEvent(HeldCollector::Fn, &held);
    ASSERT_TRUE(ConnectLocal()) << PortdeckLastError();
    ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Monitoring") == 1; }));
    server_.Push("Monitoring", PaddedRecord("Monitoring", 0, c.pad));
    // The first record is now held in the callback, so the rest pile up behind it.
    ASSERT_TRUE(held.collector.WaitForCount(1));
    for (int i = 1; i < c.count; ++i) server_.Push("Monitoring", PaddedRecord("Monitoring", i, c.pad));
    held.Release();
    // The trailing comma keeps a longer number with the same leading digits from matching.
    const std::string last = "\"N\":" + std::to_string(c.count - 1) + ",";
    ASSERT_TRUE(FakeManagementServer::WaitFor(
        [&] {
          const auto texts = held.collector.Texts();
          return texts.back().find(last) != std::string::npos;
        },
        60s));
    int64_t losses = 0;
    const auto texts = held.collector.Texts();
    // Delivered and dropped records together must make up all that were pushed, whether or not any
    // were lost.
    EXPECT_EQ(Accounted(texts, &losses), c.count);
    EXPECT_EQ(losses > 0, c.loses);  // the bound counts bytes, not records
    EndsWithin(20s, "clearing the callback", [] { RegMonitorEvent(nullptr, nullptr); });
    ASSERT_TRUE(DisconnectHost(""));
  }
}

TEST_F(PortdeckApi, DisconnectHostWaitsOnlyForTheRunningCallAndCountsWhatItDiscards) {
  struct Slow {
    Collector collector;
    std::atomic<bool> disconnected{false};
    std::atomic<int> after{0};
    static bool Fn(void* context, const char* json) {
      auto* self = static_cast<Slow*>(context);
      // Counts calls that begin after the test has seen DisconnectHost return.
      if (self->disconnected) self->after++;
      self->collector.Add(json);
      std::this_thread::sleep_for(50ms);
      return true;
    }
  } slow;
  RegMonitorEvent(Slow::Fn, &slow);
  Collector marker;
  RegTrapEvent(Collector::RecordFn, &marker);
  ASSERT_TRUE(ConnectLocal());
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Monitoring") == 1; }));
  constexpr int kCount = 400;  // 20 s of calls
  for (int i = 0; i < kCount; ++i) server_.Push("Monitoring", Record("Monitoring", i));
  // Routed after them by the same channel: once it is seen, all of them were taken.
  server_.Push("Monitoring", Record("Trap", 0));
  ASSERT_TRUE(marker.WaitForCount(1));
  ASSERT_TRUE(slow.collector.WaitForCount(1));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(DisconnectHost(""));
  slow.disconnected = true;
  // Working off the queue would take about 20 s, so staying under 5 s shows that the waiting
  // records were discarded and only the running call was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(slow.after, 0) << "a callback started after DisconnectHost returned";
  // The next connection tells what was discarded before its own records.
  const size_t before = slow.collector.Count();
  ASSERT_TRUE(ConnectLocal());
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Monitoring") == 1; }));
  server_.Push("Monitoring", Record("Monitoring", kCount));
  // Two more texts are due: the loss record for the discarded ones, then the new record.
  ASSERT_TRUE(slow.collector.WaitForCount(before + 2));
  // If records 0 to 2 had been delivered, the loss record would tell 397 and record 400 would fit
  // as 3 + 397, giving 401. The sum is the same wherever the disconnect fell.
  EXPECT_EQ(Accounted(slow.collector.Texts()), kCount + 1);
}

TEST_F(PortdeckApi, ConnectAndDisconnectHostEndACallWaitingOnAHungService) {
  // Shared with the handler, which may still be stalled on a server thread when the test's body
  // ends.
  auto released = std::make_shared<std::atomic<bool>>(false);
  server_.SetHandler([released](const std::string& method, const Json&, FakeManagementServer::Callbacks&) -> Json {
    // Just this method hangs; whatever else the library asks for is answered at once, so
    // reconnecting works.
    if (method == "TDSBridgeManager.GetAllPortList")
      FakeManagementServer::WaitFor([&] { return released->load(); }, 180s);
    return "{}";
  });
  struct Case {
    const char* name;
    bool (*call)(const char*);
    const char* ended_by;
  };
  const Case cases[] = {{"ConnectHost", ConnectHost, "ConnectHost"}, {"DisconnectHost", DisconnectHost, "DisconnectHost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ConnectLocal());
    const size_t calls = server_.Calls().size();
    auto waiting = std::async(std::launch::async, [] {
      char* text = GetAllPortList();
      // The failure text is read on the thread whose call failed, directly after it.
      const std::string failure = text ? "" : PortdeckLastError();
      PortdeckFree(text);
      return failure;
    });
    // The request has arrived at the service, so the other thread is really waiting for an answer
    // when the connection is taken away.
    ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Calls().size() > calls; }));
    const auto start = std::chrono::steady_clock::now();
    // Runs on a thread of its own, so that a call that blocks can be timed and reported.
    auto ended = std::async(std::launch::async, [&] { return c.call(""); });
    const bool in_bound = ended.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(in_bound) << c.name << " waited for another thread's call";
    if (!in_bound) *released = true;  // lets the old behaviour go on
    EXPECT_TRUE(ended.get()) << PortdeckLastError();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const std::string failure = waiting.get();
    // The message has to name the function that ended the call, which tells the caller that the
    // service itself did not fail.
    EXPECT_NE(failure.find(c.ended_by), std::string::npos) << failure;
  }
  *released = true;
}

TEST_F(PortdeckApi, NoCallbackStartsOnceDisconnectHostReturned) {
  // The refresh takes a while, so that records wait while the callback makes it.
  server_.SetHandler([](const std::string&, const Json&, FakeManagementServer::Callbacks&) -> Json {
    // Records come about every 2 ms and each refresh takes at least 5 ms, so a queue builds up.
    std::this_thread::sleep_for(5ms);
    return "{}";
  });
  // A trap callback that refreshes the port list at every record.
  struct Refresh {
    std::atomic<bool> disconnected{false};
    std::atomic<int> calls{0};
    std::atomic<int> after{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    static bool Fn(void* context, const char*) {
      auto* self = static_cast<Refresh*>(context);
      if (self->disconnected) self->after++;
      self->calls++;
      // A server method reconnects when there is no connection. Made from a callback during the
      // disconnect, this call could therefore reopen what DisconnectHost is closing.
      char* text = GetAllPortList();
      if (!text) {
        std::lock_guard lock(self->mutex);
        self->failures.emplace_back(PortdeckLastError());
      }
      // Freeing NULL is allowed, so the failed call needs no branch of its own.
      PortdeckFree(text);
      return true;
    }
  } refresh;
  RegTrapEvent(Refresh::Fn, &refresh);
  ASSERT_TRUE(ConnectLocal());
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return server_.Registrations("Trap") == 1; }));
  // Records keep coming for a while after the disconnect began, for a
  // connection made again; a little longer if it is still under way.
  std::atomic<bool> pushing{true};
  std::atomic<bool> disconnecting{false};
  std::thread pusher([&] {
    std::optional<std::chrono::steady_clock::time_point> end;
    for (int i = 0; pushing && (!end || std::chrono::steady_clock::now() < *end); ++i) {
      // The end is fixed when the disconnect is first noticed, 3 s from then, so pushing covers
      // the disconnect and the time after it.
      if (disconnecting && !end) end = std::chrono::steady_clock::now() + 3s;
      server_.Push("Trap", Record("Trap", i));
      std::this_thread::sleep_for(2ms);
    }
  });
  // Twenty calls make sure that the callback is in steady use when the disconnect comes.
  ASSERT_TRUE(FakeManagementServer::WaitFor([&] { return refresh.calls >= 20; }));
  disconnecting = true;
  ASSERT_TRUE(DisconnectHost(""));
  refresh.disconnected = true;
  std::this_thread::sleep_for(1s);  // records still come, to a connection made again
  pushing = false;
  // Joined before the results are read, so that nothing is pushed any more while they are checked.
  pusher.join();
  EXPECT_EQ(refresh.after, 0) << "callbacks started after DisconnectHost returned";
  EXPECT_EQ(server_.ClientApps(), 0) << "the library connected again";
  std::lock_guard lock(refresh.mutex);
  // Refreshes caught by the disconnect may fail, but each failure has to name DisconnectHost as
  // its cause.
  for (const std::string& failure : refresh.failures) EXPECT_NE(failure.find("DisconnectHost"), std::string::npos) << failure;
}

TEST_F(PortdeckApi, DeviceSearchRunsOnASessionOfItsOwnAndDeliversOnTheCallersThread) {
  server_.SetHandler([](const std::string& method, const Json& params, FakeManagementServer::Callbacks& cb) -> Json {
    if (method != "TDSBridgeManager.SearchDevices") return true;
    // The callback's name comes as the second parameter, after the search text.
    const std::string name = params.at(1).get<std::string>();
    for (int i = 0; i < 3; ++i) cb.Invoke(name, "{}");
    cb.Invoke(name, "{\"IP\":\"10.0.0.9\",\"PhysicalAddress\":\"00-90-E8-00-00-01\"}");
    return nullptr;
  });
  Collector found;
  EXPECT_FALSE(SearchBridgeDevices("{}", Collector::TextFn, &found));  // not connected: fails at once
  EXPECT_STRNE(PortdeckLastError(), "");
  ASSERT_TRUE(ConnectLocal());
  ASSERT_TRUE(SearchBridgeDevices("{\"IP\":\"\"}", Collector::TextFn, &found)) << PortdeckLastError();
  // The empty objects are passed on one by one, not merged or filtered, and the device found comes
  // last as it was sent.
  EXPECT_EQ(found.Texts(), (std::vector<std::string>{"{}", "{}", "{}",
                                                     "{\"IP\":\"10.0.0.9\",\"PhysicalAddress\":\"00-90-E8-00-00-01\"}"}));
  // Unlike record callbacks, which have a worker thread, the search calls back on the thread that
  // waits in SearchBridgeDevices.
  for (auto id : found.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(server_.Calls().back().params.at(0), "{\"IP\":\"\"}");
  // The search session said it is no client application, and it is closed again.
  EXPECT_EQ(server_.AppNames().back(), "");
  // Back to the main session and the two channels; the search's own session would be a fourth.
  EXPECT_TRUE(FakeManagementServer::WaitFor([&] { return server_.OpenSessions() == 3; }));
}

TEST_F(PortdeckApi, AFailedDeviceSearchReportsTheServicesMessage) {
  server_.SetHandler([](const std::string&, const Json& params, FakeManagementServer::Callbacks& cb) -> Json {
    cb.Invoke(params.at(1).get<std::string>(), "{}");
    throw std::runtime_error("no network adapter");
  });
  ASSERT_TRUE(ConnectLocal());
  Collector found;
  EXPECT_FALSE(SearchBridgeDevices("{}", Collector::TextFn, &found));
  EXPECT_STREQ(PortdeckLastError(), "no network adapter");
  // The tick sent before the failure was still delivered, so a caller may have had callbacks
  // although the search returns false.
  EXPECT_EQ(found.Count(), 1u);
}

TEST_F(PortdeckApi, RestartOfARemoteServiceCallsItsServerMethod) {
  FakeManagementServer remote(folder_.Secret(), "127.0.0.2");
  ASSERT_TRUE(ConnectHost(ConnectArg("127.0.0.2", remote.Port(), ",\"Password\":\"" + folder_.Secret() + "\"").c_str()));
  // For a host that is not local by name, the restart is left to the service behind the
  // connection, and the argument goes there unchanged.
  EXPECT_TRUE(RestartService("{\"ServiceName\":\"Other\"}")) << PortdeckLastError();
  EXPECT_EQ(remote.Calls().back().method, "TDSBridgeManager.RestartService");
  EXPECT_EQ(remote.Calls().back().params, Json::array({"{\"ServiceName\":\"Other\"}"}));
}

TEST_F(PortdeckApi, LocalRestartWithoutAServiceManagerFailsAndKeepsTheConnection) {
  // Where systemd runs, the call would reach the machine's real services.
  if (std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here: nothing is restarted by a test";
  ASSERT_TRUE(ConnectLocal());
  EXPECT_FALSE(RestartService("{}"));
  EXPECT_NE(std::string(PortdeckLastError()).find("systemd"), std::string::npos) << PortdeckLastError();
  // The failed restart leaves the connection registered at the server, so the caller can go on
  // using it.
  EXPECT_EQ(server_.ClientApps(), 1);
}

TEST(PortdeckApiPlain, LocalServiceCheckingChangesNothingAndFreeTakesNull) {
  EXPECT_TRUE(LocalServiceChecking("{}"));
  // Needs no connection and no fixture, and accepts NULL as well as a JSON text.
  EXPECT_TRUE(LocalServiceChecking(nullptr));
  PortdeckFree(nullptr);
}

}  // namespace
}  // namespace pv::portdeck::testing
