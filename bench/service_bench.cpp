// What a record costs its producer (a port event handler, a data pump, a socket
// callback) and how fast the log worker stores records; what a stored bridge
// costs with commits synced to the disk against synced at checkpoints only;
// what checking the log at its opening costs; what the log connection holds in
// memory as the log fills. The folders are made in
// $TMPDIR (default /tmp): point it at the disk the data folder lives on.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "BridgeService.h"
#include "Database.h"
#include "EventLog.h"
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

Json DisabledBridge(int i) {
  return Json{{"PortName", "COM" + std::to_string(i % 64)}, {"PortEnable", "False"}, {"WorkMode", "TCPClient"},
              {"StrictBaudrate", "False"},
              {"TCPClients", Json::array({Json{{"Host", "10.0.0.9"}, {"Port", "4001"}, {"BoundIP", ""}, {"RealCom", "False"}}})}};
}

// The row of a CreateBridge, stored as before (0: synced at checkpoints only)
// and as now (1: every commit synced before the answer).
void BM_SaveBridgeRow(benchmark::State& state) {
  Folder folder;
  DatabaseSettings settings;
  settings.durable_commits = state.range(0) != 0;
  Database cfg(folder.path / storage::kConfigFileName, storage::kConfigSchema, settings);
  int i = 0;
  for (auto _ : state) {
    const Json bridge = DisabledBridge(i++);
    storage::SaveBridge(cfg, bridge["PortName"], false, bridge.dump());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveBridgeRow)->ArgName("synced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole service method for a bridge that is saved but not enabled (no
// port is made): what a client waits for, less the network.
void BM_CreateBridge(benchmark::State& state) {
  Folder folder;
  MemoryEventLog events;
  ServiceHost host;
  host.data_folder = folder.path;
  host.event_log = &events;
  TBridgeService service(std::move(host));
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(service.CreateBridge(DisabledBridge(i++), true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateBridge)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Opening a log of the given size in MiB, which reads it whole once (quick
// check) before anything is written; and, for comparison, SQLite's full check.
void FillLogTo(Database& log, int mib) {
  while (log.ContentBytes() < int64_t{mib} << 20)
    log.Execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO Log (LogID, LogTime, DataType, LogContents) "
        "SELECT hex(randomblob(16)), '2026-12-16 10:00:00.000', 'Information', "
        "'{\"CallbackId\":\"Log\",\"Data\":{\"Message\":\"' || hex(randomblob(150)) || '\"}}' FROM n");
}

void BM_OpenLog(benchmark::State& state) {
  Folder folder;
  FillLogTo(*storage::MakeLogDatabase(folder.path), static_cast<int>(state.range(0)));
  for (auto _ : state) storage::MakeLogDatabase(folder.path)->Open();
}
BENCHMARK(BM_OpenLog)->ArgName("MiB")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IntegrityCheckLog(benchmark::State& state) {
  Folder folder;
  auto log = storage::MakeLogDatabase(folder.path);
  FillLogTo(*log, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(log->Query("PRAGMA integrity_check"));
}
BENCHMARK(BM_IntegrityCheckLog)->ArgName("MiB")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The log connection's memory as the log fills: what SQLite holds (its page
// cache above all) once the log was filled to the given size, read through
// whole by the retention pass and appended to as the log worker does, and the
// most it held on the way. The process has no other connection.
void BM_LogMemoryAsItFills(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  double held = 0, peak = 0;
  for (auto _ : state) {
    Folder folder;
    auto log = storage::MakeLogDatabase(folder.path);
    sqlite3_memory_highwater(1);
    FillLogTo(*log, mib);
    storage::RetainLogDates(*log, {"2026-12-14", "2026-12-15", "2026-12-16"});
    for (int i = 0; i < 1000; ++i)
      storage::AppendLog(*log, "id" + std::to_string(i), "2026-12-16 10:00:01.000", "Information",
                         "{\"CallbackId\":\"Log\",\"Data\":{\"Message\":\"a log line of ordinary length\"}}");
    held = double(sqlite3_memory_used()) / (1 << 20);
    peak = double(sqlite3_memory_highwater(0)) / (1 << 20);
  }
  state.counters["held_MiB"] = held;
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_LogMemoryAsItFills)->ArgName("MiB")->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
