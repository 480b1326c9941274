// The service's two database files, their tables and the statements of the
// bridge, properties and log tables. The device and log statements are the
// management protocol's (DeviceStore, LogStore): on the same connections, but
// for GetLogs, which reads through read-only connections of its own.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Database.h"

namespace pv::storage {

inline constexpr const char* kConfigFileName = "Portvane.cfg";
inline constexpr const char* kLogFileName = "Portvane.log";

// Port names are one port whatever their letter case, so the column compares
// without case, and a port has one row. Earlier versions could store a port
// twice (two services saving it at once); the first of such rows is the one
// they read, updated and deleted, so it holds the port's last acknowledged
// configuration and is the one kept. The device columns are text. One
// transaction: a store is changed whole or not at all.
inline constexpr const char* kConfigSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS Bridge (BridgeID TEXT, PortName TEXT COLLATE NOCASE, "
    "PortEnable INTEGER NOT NULL DEFAULT 0, BridgeConfigs TEXT);"
    "DELETE FROM Bridge WHERE PortName IS NOT NULL AND rowid NOT IN "
    "(SELECT min(rowid) FROM Bridge WHERE PortName IS NOT NULL GROUP BY PortName);"
    "DROP INDEX IF EXISTS Bridge_PortName;"
    "CREATE UNIQUE INDEX IF NOT EXISTS Bridge_Port ON Bridge (PortName);"
    "CREATE TABLE IF NOT EXISTS Device (DeviceID TEXT, DeviceName TEXT, IP TEXT, SubnetMask TEXT, "
    "Gateway TEXT, PhysicalAddress TEXT, DeviceSerialNumber TEXT, Tag01 TEXT, DeviceConfigs TEXT);"
    "CREATE TABLE IF NOT EXISTS Configs (ConfigName TEXT, Configs TEXT);"
    "COMMIT;";

inline constexpr const char* kLogSchema =
    "CREATE TABLE IF NOT EXISTS Log (LogID TEXT, LogTime TEXT, DataType TEXT, LogContents TEXT);"
    "CREATE INDEX IF NOT EXISTS Log_LogTime ON Log (LogTime);";

// Commits are synced before they return; a file that cannot be used is refused
// and left as it is.
std::unique_ptr<Database> MakeConfigDatabase(const std::filesystem::path& folder);
// Commits are synced at checkpoints; a file that cannot be used is set aside and
// a new one begun; "Portvane.log-reserve" keeps room for deleting on a full disk.
inline constexpr int64_t kLogJournalLimit = 2 << 20;
inline constexpr int64_t kLogReserveBytes = 2 << 20;
inline constexpr int kLogCacheKiB = 2048;  // the log connection's page cache
std::unique_ptr<Database> MakeLogDatabase(const std::filesystem::path& folder);

struct BridgeRow {
  std::string bridge_id;
  std::string port_name;
  bool port_enable = false;
  std::string configs;
};

// Inserts the row of `port_name` or updates it (keeping a non-empty BridgeID),
// in one statement.
void SaveBridge(Database& db, const std::string& port_name, bool enable, const std::string& configs);
// Deletes the row of `port_name`; false when there was none.
bool DeleteBridge(Database& db, const std::string& port_name);
// The row of `port_name`, nullopt without one.
std::optional<BridgeRow> FindBridge(Database& db, const std::string& port_name);
// Every row, shorter port names first, then by name.
std::vector<BridgeRow> ListBridges(Database& db);

// The properties text of the row `config_name`, nullopt without a row.
std::optional<std::string> ReadConfigs(Database& db, const std::string& config_name);
// Writes the row `config_name`, inserting it when missing.
void WriteConfigs(Database& db, const std::string& config_name, const std::string& configs);

// Deletes every log row whose LogTime does not begin with one of the dates.
void RetainLogDates(Database& db, const std::array<std::string, 3>& dates);
// Appends one row; `data_type` null leaves the column unset.
void AppendLog(Database& db, const std::string& log_id, const std::string& log_time,
               const std::optional<std::string>& data_type, const std::string& contents);

}  // namespace pv::storage
