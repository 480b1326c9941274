// What a record costs its producer (a port event handler, a data pump, a socket
// callback) and how fast the log worker stores records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "Database.h"
#include "RecordWorkers.h"
#include "ServiceStorage.h"

namespace {

using namespace pv;

class NoClients final : public IRecordPush {
 public:
  size_t ConnectionCount() override { return 0; }
  void Broadcast(const std::string&, const std::string&, const std::string&) override {}
};

struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void BM_MonitoringRecordProducer(benchmark::State& state) {
  Folder folder;
  auto log = storage::MakeLogDatabase(folder.path);
  NoClients push;
  RecordWorkers records({log.get(), [&]() -> IRecordPush* { return &push; }, [] { return true; }, {}, {}});
  for (auto _ : state) {
    records.AddMonitoring("BridgeMonitoring", "OnRxChar", [](Json& data) {
      data["PortName"] = "COM5";
      data["Type"] = "Data";
      data["Message"] = "01 02 03 04 05 06 07 08";
    });
  }
  records.Drain(std::chrono::seconds(30));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonitoringRecordProducer);

void BM_TrapRecordFromBridge(benchmark::State& state) {
  Folder folder;
  auto log = storage::MakeLogDatabase(folder.path);
  NoClients push;
  RecordWorkers records({log.get(), [&]() -> IRecordPush* { return &push; }, [] { return true; }, {}, {}});
  const Json trap = Json::parse(
      R"({"Data":{"Type":"SocketConnectState","Host":"10.0.0.5","Port":"4001","State":"Connected","Time":"12:00:00 000","PortName":"COM5"},"DataClass":"BridgeTrap","Event":"OnSocketConnected"})");
  for (auto _ : state) records.BridgeOnTrap(trap);
  records.Drain(std::chrono::seconds(30));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrapRecordFromBridge);

// Queues a batch of log records and waits until all are stored.
void BM_LogRecordsStored(benchmark::State& state) {
  Folder folder;
  auto log = storage::MakeLogDatabase(folder.path);
  RecordWorkers records({log.get(), {}, {}, {}, {}});
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) records.AddLog("Bench", "Information", "a log line of ordinary length");
    records.Drain(std::chrono::seconds(60));
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_LogRecordsStored)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
