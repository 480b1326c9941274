// The worker tasks and the two data pumps on fakes.
#include <gtest/gtest.h>

#include <future>

#include "EngineFakes.h"
#include "pv/BridgePumps.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;

struct PumpFixture : BridgeFixture {
  std::unique_ptr<TBridgeAX> bridge;
  const std::string realcom_id = "TCPCLIENT_COM7_127.0.0.1:4001";
  const std::string plain_id = "TCPCLIENT_COM7_127.0.0.1:4002";

  explicit PumpFixture(Json extra = Json::object()) {
    Json config = ClientConfig({Client("127.0.0.1", 4001, true), Client("127.0.0.1", 4002)});
    for (auto& [k, v] : extra.items()) config[k] = v;
    bridge = Make(config);
    bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
    bridge->SetOnNetRead(MakeBridgeOnNetRead(nullptr));
    portlink->SetUp(realcom_id, true);
    portlink->SetUp(plain_id, true);
    WaitUntil([&] { return portlink->Commands(realcom_id).size() >= 9; });  // the connect's queries and settings
    Port().OpenClose(true);
  }
  ~PumpFixture() { bridge.reset(); }

  // Everything sent as data to the plain client, joined.
  TBytes PlainData() {
    TBytes all;
    for (const auto& chunk : portlink->Data(plain_id)) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
  }
};

TBytes Bytes(size_t n, uint8_t value) { return TBytes(n, value); }

TEST(BridgePumps, ForwardingOffSendsEveryChunkToEveryConnectedClient) {
  PumpFixture f;
  f.Port().AppWrites({0x41, 0x7F});
  f.Port().AppWrites({0x42});
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->Data(f.plain_id).size() == 2; }));
  EXPECT_EQ(f.portlink->Data(f.plain_id), (std::vector<TBytes>{{0x41, 0x7F}, {0x42}}));
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->Data(f.realcom_id).size() == 2; }));
  EXPECT_EQ(f.portlink->Data(f.realcom_id)[0], (TBytes{0x41, 0x7F, 0x7F}));  // escaped for RealCom
}

TEST(BridgePumps, ReadSizeFollowsTheBaudRateAndIsNeverZero) {
  struct Case {
    int baud;
    size_t wanted;
  };
  for (const Case c : {Case{9600, 960}, Case{110, 11}, Case{0, 1}, Case{5, 1}}) {
    PumpFixture f;
    f.Port().baudrate = c.baud;
    f.Port().AppWrites(Bytes(2000, 1));
    EXPECT_EQ(f.Port().last_read_request, c.wanted) << c.baud;
  }
}

TEST(BridgePumps, PacketForwardingGathersChunksWithinTheIdleTime) {
  PumpFixture f(Json{{"PacketForwarding", {{"EnablePacketForwarding", true},
                                        {"PacketDefinitior", {{"PacketSize", 500}, {"IdleTime", 200}}}}}});
  f.Port().AppWrites(Bytes(10, 1));
  f.Port().AppWrites(Bytes(10, 2));
  f.Port().AppWrites(Bytes(10, 3));
  ASSERT_TRUE(WaitUntil([&] { return !f.portlink->Data(f.plain_id).empty(); }));
  ASSERT_EQ(f.portlink->Data(f.plain_id).size(), 1u);
  EXPECT_EQ(f.portlink->Data(f.plain_id)[0].size(), 30u);
}

TEST(BridgePumps, PacketSizeEndsAPacket) {
  // A chunk is appended to a young packet even past the size; the next one starts a new packet.
  PumpFixture f(Json{{"PacketForwarding", {{"EnablePacketForwarding", true},
                                        {"PacketDefinitior", {{"PacketSize", 500}, {"IdleTime", 300}}}}}});
  f.Port().AppWrites(Bytes(499, 1));
  f.Port().AppWrites(Bytes(300, 2));
  f.Port().AppWrites(Bytes(600, 3));
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 1399; }));
  const auto chunks = f.portlink->Data(f.plain_id);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 799u);
  EXPECT_EQ(chunks[1].size(), 600u);
}

TEST(BridgePumps, ZeroIdleTimeSendsEveryChunkAlone) {
  PumpFixture f(Json{{"PacketForwarding", {{"EnablePacketForwarding", true},
                                        {"PacketDefinitior", {{"PacketSize", 0}, {"IdleTime", 0}}}}}});
  f.Port().AppWrites(Bytes(10, 1));
  f.Port().AppWrites(Bytes(20, 2));
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 30; }));
  EXPECT_EQ(f.portlink->Data(f.plain_id).size(), 2u);
}

TEST(BridgePumps, CommandsGoFirstAndOnlyToRealComClientsAlsoWhileClosed) {
  PumpFixture f;
  f.Port().OpenClose(false);
  f.bridge->SendRealComCommand(0xB5);
  ASSERT_TRUE(WaitUntil([&] {
    auto commands = f.portlink->Commands(f.realcom_id);
    return !commands.empty() && commands.back() == TBytes{0x7F, 0xB5};
  }));
  EXPECT_TRUE(f.portlink->Commands(f.plain_id).empty());
}

TEST(BridgePumps, PortDataWhileClosedIsReportedLost) {
  PumpFixture f;
  f.bridge->SetMonitoring(true);
  f.Port().opened = false;
  // Bytes read while the port is not opened are dropped; the event still fires.
  int events = 0;
  f.bridge->SetOnRxChar([&](IBridge&, const TBytes&, int32_t) { ++events; });
  f.Port().OpenClose(false);
  f.Port().AppWrites({1, 2});
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(f.bridge->RxCharQueue().Empty());

  // Data queued while open, sent after the close: LostData.
  f.bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  f.bridge->RxCharQueue().Push({SteadyClock::now(), {0xAB, 0xCD}, 2});
  f.bridge->ExecRxCharTask(RxCharWorker(nullptr));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& m : f.Monitors())
      if (m["Data"]["Type"] == "LostData" && m["Data"]["Message"] == "AB CD") return true;
    return false;
  }));
  EXPECT_TRUE(f.PlainData().empty());
}

TEST(BridgePumps, NetworkDataReachesThePortAndWhatAFullPortRefusesIsReported) {
  std::vector<Json> records;  // before the bridge: its tasks report until it is freed
  std::mutex mutex;
  PumpFixture f;
  TAddMonitoring add = [&](const std::string& data_class, const std::string& event,
                           const std::function<void(Json&)>& fill) {
    Json data = Json::object();
    fill(data);
    std::lock_guard lock(mutex);
    records.push_back({{"DataClass", data_class}, {"Event", event}, {"Data", data}});
  };
  f.bridge->SetOnNetRead(MakeBridgeOnNetRead(add));
  f.bridge->SetMonitoring(true);
  f.portlink->Receive(f.plain_id, {1, 2, 3});
  ASSERT_TRUE(WaitUntil([&] { return f.Port().Output().size() == 3; }));
  f.Port().write_room = 4;
  f.portlink->Receive(f.plain_id, {4, 5, 6});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return records.size() >= 3;
  }));
  EXPECT_EQ(f.Port().Output(), (TBytes{1, 2, 3, 4}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(records[0]["Event"], "OnWriteToBridge");
  EXPECT_EQ(records[0]["Data"]["PortName"], "COM7");
  EXPECT_EQ(records[0]["Data"]["Message"], "01 02 03");
  EXPECT_EQ(records[2]["Data"]["Type"], "LostData");
  EXPECT_EQ(records[2]["Data"]["Message"], "05 06");
}

TEST(BridgePumps, AChunkThatArrivesWhileTheTaskSendsGoesBehindIt) {
  // The task is caught in the middle of sending a backlog chunk; the next chunk
  // from the port must not be sent directly ahead of it.
  PumpFixture f;
  f.portlink->HoldNextWrite();
  f.bridge->RxCharQueue().Push({SteadyClock::now(), {1}, 1});
  f.bridge->ExecRxCharTask(RxCharWorker(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->WriteHeld(); }));
  f.Port().AppWrites({2});
  EXPECT_TRUE(f.PlainData().empty());
  f.portlink->ReleaseWrite();
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 2; }));
  EXPECT_EQ(f.portlink->Data(f.plain_id), (std::vector<TBytes>{{1}, {2}}));
  EXPECT_EQ(f.portlink->Data(f.realcom_id), (std::vector<TBytes>{{1}, {2}}));
}

TEST(BridgePumps, ALoneChunkIsHandledOnTheCallersThreadWithTheSameRecords) {
  std::mutex mutex;  // before the bridge: its tasks report until it is freed
  std::vector<std::string> seen;
  TAddMonitoring add = [&](const std::string&, const std::string& event, const std::function<void(Json&)>& fill) {
    Json data = Json::object();
    fill(data);
    if (data["Type"] == "Thread") return;
    std::lock_guard lock(mutex);
    seen.push_back(event + " " + data["Type"].get<std::string>() + " " + data["Message"].get<std::string>());
  };
  const auto records = [&] {
    std::lock_guard lock(mutex);
    return seen;
  };
  BridgeFixture f;
  const std::string id = "TCPCLIENT_COM7_127.0.0.1:4002";
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4002)}));
  bridge->SetOnRxChar(MakeBridgeOnRxChar(add));
  bridge->SetOnNetRead(MakeBridgeOnNetRead(add));
  f.portlink->SetUp(id, true);
  f.Port().OpenClose(true);
  bridge->SetMonitoring(true);
  // No network task has run: the chunk is on the port, recorded, when the call returns.
  f.portlink->Receive(id, {0x42});
  EXPECT_EQ(f.Port().Output(), TBytes{0x42});
  EXPECT_EQ(records(), (std::vector<std::string>{"OnWriteToBridge Data 42"}));
  // Port data, directly or behind the connect's commands: the same records.
  f.Port().AppWrites({0x41});
  ASSERT_TRUE(WaitUntil([&] { return f.portlink->Data(id).size() == 1 && records().size() == 2; }));
  EXPECT_EQ(f.portlink->Data(id), (std::vector<TBytes>{{0x41}}));
  EXPECT_EQ(records(), (std::vector<std::string>{"OnWriteToBridge Data 42", "OnRxChar Data 41"}));
}

TEST(BridgePumps, NetworkChunksKeepTheirOrderWhenThePortIsFullOrTheTaskWrites) {
  PumpFixture f;
  f.bridge->SetMonitoring(true);
  // The port takes nothing at once: the chunk goes back to the head of the queue
  // and the task writes it, waiting for room (caught there).
  f.Port().full_at_once = true;
  f.Port().hold_next_write.Arm();
  f.portlink->Receive(f.plain_id, {1, 2});
  ASSERT_TRUE(WaitUntil([&] { return f.Port().hold_next_write.Held(); }));
  // The port has room again, but the task is mid-write: the next chunk queues.
  f.Port().full_at_once = false;
  f.portlink->Receive(f.plain_id, {3});
  EXPECT_TRUE(f.Port().Output().empty());
  f.Port().hold_next_write.Release();
  ASSERT_TRUE(WaitUntil([&] { return f.Port().Output().size() == 3; }));
  EXPECT_EQ(f.Port().Output(), (TBytes{1, 2, 3}));
  ASSERT_TRUE(WaitUntil([&] {
    std::string data;
    for (const auto& m : f.Monitors())
      if (m["Event"] == "OnWriteToBridge" && m["Data"]["Type"] == "Data")
        data += m["Data"]["Message"].get<std::string>() + ";";
    return data == "01 02;03;";
  }));
}

TEST(BridgePumps, ABacklogInTheQueueKeepsTheNextChunksBehindIt) {
  // Items the task has not taken yet: every new one goes behind them, by the task.
  PumpFixture f;
  f.Port().hold_next_write.Arm();
  f.bridge->NetReadQueue().Push({1});
  f.bridge->ExecNetReceiveTask(NetReadWorker(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return f.Port().hold_next_write.Held(); }));
  f.bridge->NetReadQueue().Push({2});
  for (uint8_t b = 3; b <= 5; ++b) f.portlink->Receive(f.plain_id, {b});
  EXPECT_TRUE(f.Port().Output().empty());
  f.Port().hold_next_write.Release();
  ASSERT_TRUE(WaitUntil([&] { return f.Port().Output().size() == 5; }));
  EXPECT_EQ(f.Port().Output(), (TBytes{1, 2, 3, 4, 5}));
}

TEST(BridgePumps, ClientWaitHappensOncePerOutage) {
  PumpFixture f(Json{{"RxCharMaxWait", 300}});
  f.portlink->SetUp(f.realcom_id, false);
  const auto start = SteadyClock::now();
  f.Port().AppWrites({1});
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 1; }));
  EXPECT_GE(SteadyClock::now() - start, 300ms);
  const auto second = SteadyClock::now();
  f.Port().AppWrites({2});
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 2; }));
  EXPECT_LT(SteadyClock::now() - second, 250ms);
  // A client that comes back ends the wait at once.
  f.portlink->SetUp(f.realcom_id, true);
  f.Port().AppWrites({3});
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 3; }));
  f.portlink->SetUp(f.realcom_id, false);
  const auto third = SteadyClock::now();
  f.Port().AppWrites({4});
  std::this_thread::sleep_for(50ms);
  f.portlink->SetUp(f.realcom_id, true);
  ASSERT_TRUE(WaitUntil([&] { return f.PlainData().size() == 4; }));
  EXPECT_LT(SteadyClock::now() - third, 250ms);
}

TEST(BridgePumps, OneTaskForConcurrentDemandsAndRecordsOfItsLife) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  bridge->SetMonitoring(true);
  std::atomic<int> runs{0};
  TBridgeWorker counting = [&](IBridge& b, uint64_t id) {
    ++runs;
    return RxCharWorker(nullptr)(b, id);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) bridge->ExecRxCharTask(counting);
    });
  for (auto& t : threads) t.join();
  // The task's record comes before its body runs: wait for both.
  ASSERT_TRUE(WaitUntil([&] { return !f.Monitors().empty() && runs > 0; }));
  EXPECT_EQ(runs, 1);
  const auto monitors = f.Monitors();
  EXPECT_EQ(monitors[0]["Event"], "OnRxChar");
  EXPECT_EQ(monitors[0]["Data"]["Type"], "Thread");
  EXPECT_EQ(monitors[0]["Data"]["Message"], "新任务 ...");
}

TEST(BridgePumps, ATaskEndsAfterTheIdleLimitAndTheNextDemandStartsAnother) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4002)}));
  bridge->SetOnRxChar(MakeBridgeOnRxChar(nullptr));
  f.portlink->SetUp("TCPCLIENT_COM7_127.0.0.1:4002", true);
  f.Port().OpenClose(true);
  bridge->SetMonitoring(true);
  // A chunk the handler finds alone goes out without a task: the demand here
  // comes with its chunk queued, as when the task is behind.
  const auto demand = [&](uint8_t byte) {
    bridge->RxCharQueue().Push({SteadyClock::now(), {byte}, 1});
    bridge->ExecRxCharTask(RxCharWorker(nullptr));
  };
  demand(1);
  auto count = [&](const std::string& message) {
    int n = 0;
    for (const auto& m : f.Monitors()) n += m["Event"] == "OnRxChar" && m["Data"]["Message"] == message;
    return n;
  };
  auto find_task_end = [&](const char* suffix) {
    for (const auto& m : f.Monitors()) {
      const std::string message = m["Data"]["Message"];
      if (m["Event"] == "OnRxChar" && message.size() > 7 && message.substr(message.size() - 6) == suffix) return true;
    }
    return false;
  };
  // After about 3 s idle: "任务 n 退出" of the pump, then "任务 n 终止" of the task.
  ASSERT_TRUE(WaitUntil([&] { return find_task_end("退出") && find_task_end("终止"); }, 10s));
  const int started = count("新任务 ...");
  demand(2);
  EXPECT_TRUE(WaitUntil([&] { return count("新任务 ...") == started + 1; }));
  EXPECT_TRUE(WaitUntil([&] { return f.portlink->Data("TCPCLIENT_COM7_127.0.0.1:4002").size() == 2; }));
}

TEST(BridgePumps, AFailingWorkerIsLoggedAndTheNextDemandStillWorks) {
  PumpFixture f;
  TBridgeWorker failing = [](IBridge&, uint64_t) -> std::unique_ptr<TBridgeWorkerRun> {
    struct Run : TBridgeWorkerRun {
      bool failed = false;
      WorkerStep Step() override {
        if (!failed) {
          failed = true;
          throw std::runtime_error("boom");
        }
        return {};
      }
    };
    return std::make_unique<Run>();
  };
  f.bridge->ExecNetReceiveTask(failing);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& l : f.Logs())
      if (l["Event"] == "TBridge.ExecNetReceiveTask" && l["Data"]["Message"] == "boom") return true;
    return false;
  }));
  f.portlink->Receive(f.plain_id, {9});
  EXPECT_TRUE(WaitUntil([&] { return f.Port().Output() == TBytes{9}; }));
}

TEST(BridgePumps, NoTaskStartsAfterTerminate) {
  PumpFixture f;
  f.bridge->Terminate();
  f.bridge->RxCharQueue().Push({SteadyClock::now(), {1}, 1});
  f.bridge->ExecRxCharTask(RxCharWorker(nullptr));
  EXPECT_TRUE(f.bridge->CanFree());
  EXPECT_FALSE(f.bridge->RxCharQueue().Empty());
}

TEST(BridgePumps, FreeingWhileTrafficFlowsIsSafe) {
  // Chunks keep arriving on a "receive thread" and the port keeps delivering
  // while the bridge is freed: nothing may touch it afterwards (ASan checks).
  for (int round = 0; round < 20; ++round) {
    auto f = std::make_unique<PumpFixture>();
    std::atomic<bool> stop{false};
    std::thread network([&] {
      while (!stop) f->portlink->Receive(f->plain_id, {1, 2, 3});
    });
    for (int i = 0; i < 20; ++i) f->Port().AppWrites({4, 5});
    f->bridge.reset();  // the fake library stops calling once Close returned
    stop = true;
    network.join();
  }
}

TEST(BridgePumps, AReplacingBridgeKeepsItsPortEvents) {
  BridgeFixture f;
  auto first = f.Make(ClientConfig());
  auto second = f.Make(ClientConfig());  // same port name: takes the port over
  first.reset();
  EXPECT_TRUE(f.Port().HasSubscriber());
  f.Port().OpenClose(true);
  EXPECT_TRUE(second->GetOpened());
}

}  // namespace
}  // namespace pv::test
