// The bridge's records and monitoring, and the socket library's records passed on.
#include <gtest/gtest.h>

#include <future>

#include "EngineFakes.h"

namespace pv::test {
namespace {

// Returns the keys in the order the object holds them. The expected lists are not alphabetical, so
// the tests rely on Json keeping insertion order and pin the field order of the records.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(BridgeRecords, LogRecordLayout) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  bridge->AddLogMessage("TBridge.CanFree", "Information", "hello");
  ASSERT_EQ(f.Logs().size(), 1u);
  const Json r = f.Logs()[0];
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"Data", "DataClass", "Event"}));
  // PortName comes first in a log record but last in a monitoring record, as the next test shows.
  EXPECT_EQ(Keys(r["Data"]), (std::vector<std::string>{"PortName", "Type", "DateTime", "Date", "Time", "Message"}));
  EXPECT_EQ(r["DataClass"], "BridgeLog");
  EXPECT_EQ(r["Event"], "TBridge.CanFree");
  EXPECT_EQ(r["Data"]["PortName"], "COM7");
  EXPECT_EQ(r["Data"]["Message"], "hello");
  const std::string dt = r["Data"]["DateTime"], date = r["Data"]["Date"], time = r["Data"]["Time"];
  EXPECT_EQ(dt.size(), 19u);
  EXPECT_EQ(dt.substr(0, 10), date);
  EXPECT_EQ(time.size(), 12u);  // hh:nn:ss zzz
  // With no handler the record is dropped, so the count stays at one.
  bridge->SetOnLog(nullptr);
  bridge->AddLogMessage("x", "y", "z");
  EXPECT_EQ(f.Logs().size(), 1u);
}

TEST(BridgeRecords, MonitoringRecordsOnlyWhileMonitoring) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig());
  // This record is discarded, not held back: after monitoring is switched on, only the second one
  // arrives.
  bridge->AddMonitorMessage("OnRxChar", "Thread", "m", "BridgeMonitoring");
  EXPECT_TRUE(f.Monitors().empty());
  bridge->SetMonitoring(true);
  bridge->AddMonitorMessage("OnRxChar", "Thread", "m", "BridgeMonitoring");
  ASSERT_EQ(f.Monitors().size(), 1u);
  const Json r = f.Monitors()[0];
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"DataClass", "Event", "Data"}));
  EXPECT_EQ(Keys(r["Data"]),
            (std::vector<std::string>{"Type", "DateTime", "Date", "Time", "Message", "PortName"}));
}

TEST(BridgeRecords, SocketRecordsGetThePortName) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4001)}));
  const std::string id = "TCPCLIENT_COM7_127.0.0.1:4001";
  // Monitoring registers the monitor callback of every client, and clears it.
  EXPECT_EQ(f.portlink->Get(id).monitor.function, nullptr);
  bridge->SetMonitoring(true);
  EXPECT_NE(f.portlink->Get(id).monitor.function, nullptr);

  f.portlink->SendRecord(id, "monitor", R"({"DataClass":"BridgeMonitoring","Event":"E","Data":{"PortName":"own"}})");
  f.portlink->SendRecord(id, "monitor", R"({"DataClass":"BridgeMonitoring","Event":"E","Data":{"Type":"T"}})");
  f.portlink->SendRecord(id, "monitor", "not json");
  // Three records were sent and two arrive, as text that is not JSON is dropped. A PortName
  // already in the record is kept, and a missing one is filled in with the bridge's own port.
  ASSERT_EQ(f.Monitors().size(), 2u);
  EXPECT_EQ(f.Monitors()[0]["Data"]["PortName"], "own");
  EXPECT_EQ(f.Monitors()[1]["Data"]["PortName"], "COM7");

  f.portlink->SendRecord(id, "trap", R"({"Data":{"Type":"SocketConnectState","State":"Connected"},"Event":"X"})");
  // Valid JSON, but an array and not an object, so no trap is raised for it.
  f.portlink->SendRecord(id, "trap", "[]");
  ASSERT_EQ(f.traps.size(), 1u);
  EXPECT_EQ(f.traps[0]["Data"]["PortName"], "COM7");
  EXPECT_EQ(f.traps[0]["Data"]["State"], "Connected");

  f.portlink->SendRecord(id, "log", R"({"Data":{"Message":"m"},"DataClass":"BridgeLog"})");
  ASSERT_EQ(f.Logs().size(), 1u);
  EXPECT_EQ(f.Logs()[0]["Data"]["PortName"], "COM7");
  // A log record without a log handler is dropped, also when a trap handler is set.
  bridge->SetOnLog(nullptr);
  f.portlink->SendRecord(id, "log", R"({"Data":{"Message":"m"}})");
  // Still the one trap from above: the log record was not passed to the trap handler instead.
  EXPECT_EQ(f.traps.size(), 1u);

  bridge->SetMonitoring(false);
  EXPECT_EQ(f.portlink->Get(id).monitor.function, nullptr);
}

TEST(BridgeRecords, CanFreeTellsWhatIsMissing) {
  BridgeFixture f;
  auto bridge = f.Make(ClientConfig({Client("127.0.0.1", 4001)}));
  std::promise<void> release;
  auto released = release.get_future().share();
  // Each call makes a run whose Step blocks until the promise is set, which keeps both tasks alive
  // for as long as the test needs. The future is shared because two runs wait on the same promise.
  TBridgeWorker blocking = [released](IBridge&, uint64_t) {
    struct Run : TBridgeWorkerRun {
      std::shared_future<void> until;
      WorkerStep Step() override {
        until.wait();
        return {};
      }
    };
    auto run = std::make_unique<Run>();
    run->until = released;
    return run;
  };
  bridge->ExecRxCharTask(blocking);
  bridge->ExecNetReceiveTask(blocking);
  // CanFree itself logs what still holds the bridge, so the record read next comes from this call.
  // All the reasons are joined in one message, in a fixed order.
  ASSERT_TRUE(WaitUntil([&] { return !bridge->CanFree(); }));
  EXPECT_EQ(f.Logs().back()["Data"]["Message"], "RxCharTask not nil.NetReceiveTask not nil.TCPClients not closeed.");
  // Lets both Steps return; until then neither task can finish.
  release.set_value();
  bridge->Terminate();
  // The tasks end in their own time after Terminate, so the test polls and does not expect CanFree
  // to hold at once.
  EXPECT_TRUE(WaitUntil([&] { return bridge->CanFree(); }));
}

}  // namespace
}  // namespace pv::test
