#include "ServiceStorage.h"

#include "pv/ByteFunc.h"

namespace pv::storage {
namespace {

BridgeRow RowOf(const DbRow& row) {
  return {row.Text("BridgeID"), row.Text("PortName"), row.Integer("PortEnable") != 0, row.Text("BridgeConfigs")};
}

}  // namespace

std::unique_ptr<Database> MakeConfigDatabase(const std::filesystem::path& folder) {
  DatabaseSettings settings;
  settings.durable_commits = true;  // a change the client is told of survives a power cut
  return std::make_unique<Database>(folder / kConfigFileName, kConfigSchema, settings);
}

std::unique_ptr<Database> MakeLogDatabase(const std::filesystem::path& folder) {
  DatabaseSettings settings;
  // Each record commits 2-3 pages: the journal stays near 2 MiB. Checkpoints
  // twice as often cost a fifth more per record stored, half as often little less.
  settings.checkpoint_pages = 256;
  settings.journal_limit = kLogJournalLimit;
  settings.unusable = DatabaseSettings::Unusable::kSetAside;  // a log is worth less than the service's start
  settings.reserve_bytes = kLogReserveBytes;
  settings.shrinkable = true;
  // Records are appended at the end of the table and its time index, and the
  // reads that go through the whole log (retention, DeleteLogs) need no page
  // twice: a few MiB serve, where 10000 pages would follow the log to 78 MiB.
  settings.cache_kib = kLogCacheKiB;
  return std::make_unique<Database>(folder / kLogFileName, kLogSchema, settings);
}

void SaveBridge(Database& db, const std::string& port_name, bool enable, const std::string& configs) {
  db.Execute(
      "INSERT INTO Bridge (BridgeID, PortName, PortEnable, BridgeConfigs) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (PortName) DO UPDATE SET "
      "BridgeID = CASE WHEN ifnull(BridgeID, '') = '' THEN excluded.BridgeID ELSE BridgeID END, "
      "PortName = excluded.PortName, PortEnable = excluded.PortEnable, BridgeConfigs = excluded.BridgeConfigs",
      {TGUIDFunc::GetGUID(), port_name, int64_t{enable ? 1 : 0}, configs});
}

bool DeleteBridge(Database& db, const std::string& port_name) {
  return db.Execute("DELETE FROM Bridge WHERE PortName = ?1", {port_name}) > 0;
}

std::optional<BridgeRow> FindBridge(Database& db, const std::string& port_name) {
  const DbRows rows =
      db.Query("SELECT BridgeID, PortName, PortEnable, BridgeConfigs FROM Bridge WHERE PortName = ?1", {port_name});
  if (rows.empty()) return std::nullopt;
  return RowOf(rows.front());
}

std::vector<BridgeRow> ListBridges(Database& db) {
  std::vector<BridgeRow> result;
  db.QueryEach("SELECT BridgeID, PortName, PortEnable, BridgeConfigs FROM Bridge ORDER BY length(PortName), PortName",
               {}, [&](const DbRow& row) {
                 result.push_back(RowOf(row));
                 return true;
               });
  return result;
}

std::optional<std::string> ReadConfigs(Database& db, const std::string& config_name) {
  const DbRows rows =
      db.Query("SELECT Configs FROM Configs WHERE ConfigName = ?1 ORDER BY rowid LIMIT 1", {config_name});
  if (rows.empty()) return std::nullopt;
  return rows.front().Text("Configs");
}

void WriteConfigs(Database& db, const std::string& config_name, const std::string& configs) {
  auto lock = db.Lock();
  const int64_t changed = db.Execute(
      "UPDATE Configs SET Configs = ?2 WHERE rowid = "
      "(SELECT rowid FROM Configs WHERE ConfigName = ?1 ORDER BY rowid LIMIT 1)",
      {config_name, configs});
  if (changed == 0) db.Execute("INSERT INTO Configs (ConfigName, Configs) VALUES (?1, ?2)", {config_name, configs});
}

void RetainLogDates(Database& db, const std::array<std::string, 3>& dates) {
  db.Execute("DELETE FROM Log WHERE LogTime IS NULL OR substr(LogTime, 1, 10) NOT IN (?1, ?2, ?3)",
             {dates[0], dates[1], dates[2]});
}

void AppendLog(Database& db, const std::string& log_id, const std::string& log_time,
               const std::optional<std::string>& data_type, const std::string& contents) {
  db.Execute("INSERT INTO Log (LogID, LogTime, DataType, LogContents) VALUES (?1, ?2, ?3, ?4)",
             {log_id, log_time, data_type ? DbValue(*data_type) : DbValue(nullptr), contents});
}

}  // namespace pv::storage
