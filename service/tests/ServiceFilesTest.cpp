// What the service keeps on disk: a change it acknowledges survives a power
// cut, a configuration file it cannot use stops the start without being
// touched, and a log it cannot use is set aside, kept and replaced.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "BridgeService.h"
#include "Database.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"
#include "SyncedFilesVfs.h"

namespace pv {
namespace {

using testsupport::FillLog;
using testsupport::ServiceFixture;
using testsupport::SyncedFilesVfs;
using testsupport::TempDir;

std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Json Bridge(const std::string& name) {
  return Json{{"PortName", name}, {"PortEnable", "False"}, {"WorkMode", "TCPClient"}, {"StrictBaudrate", "False"},
              {"TCPClients", Json::array({Json{{"Host", "10.0.0.9"}, {"Port", "4001"}, {"BoundIP", ""}, {"RealCom", "False"}}})}};
}

// Runs SQL on a file through a plain connection of the test's own; with
// `keep_journal` its write-ahead journal stays beside the file, unfolded.
void RawSql(const std::filesystem::path& file, const std::string& sql, bool keep_journal = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  if (keep_journal) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

class ServiceFilesTest : public ::testing::Test, public ServiceFixture {
 protected:
  std::filesystem::path File(const char* name) { return dir.Path() / name; }
  // The kept files of `name`, their journals left out.
  std::vector<std::filesystem::path> Kept(const char* name) {
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(std::string(name) + ".damaged-", 0) == 0 && !file.ends_with("-wal") && !file.ends_with("-shm"))
        kept.push_back(entry.path());
    }
    return kept;
  }
};

// The power goes the moment after each answer: the disk holds what was synced.
TEST_F(ServiceFilesTest, EveryAcknowledgedConfigurationChangeSurvivesAPowerCut) {
  SyncedFilesVfs vfs;
  TBridgeService service(Host());
  auto after_power_cut = [&] {
    auto copy = std::make_unique<TempDir>();
    vfs.WriteSynced(dir.Path(), copy->Path());
    return copy;
  };

  ASSERT_FALSE(service.CreateBridge(Bridge("COM1"), true));  // saved; disabled, so no port
  {
    const auto disk = after_power_cut();
    const auto rows = storage::ListBridges(*storage::MakeConfigDatabase(disk->Path()));
    ASSERT_EQ(rows.size(), 1u) << "the acknowledged bridge is not on the disk";
    EXPECT_EQ(rows[0].port_name, "COM1");
  }

  ASSERT_FALSE(service.CreateBridge(Bridge("COM2"), true));
  ASSERT_TRUE(service.DeleteBridge(Json{{"PortName", "COM1"}}));
  ASSERT_TRUE(service.SetBridgeServiceProperties(Json{{"ServicePort", 40900}}));
  {
    const auto disk = after_power_cut();
    auto cfg = storage::MakeConfigDatabase(disk->Path());
    const auto rows = storage::ListBridges(*cfg);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].port_name, "COM2");
    EXPECT_EQ(Json::parse(storage::ReadConfigs(*cfg, kServiceName).value_or("{}")).value("ServicePort", 0), 40900);
  }
}

// A configuration another tool made, in the older journal mode, with a Bridge
// table of other columns: the start stops, and not one byte of it has changed.
TEST_F(ServiceFilesTest, AConfigurationThatCannotBeUsedStopsTheStartUntouched) {
  const struct {
    std::string sql;  // run on a new file; "" writes text instead
    const char* reason_part;
    bool keep_journal;
  } cases[] = {
      {"PRAGMA journal_mode=DELETE; CREATE TABLE Bridge (Name TEXT, Settings TEXT); "
       "INSERT INTO Bridge VALUES ('COM1', '{}');",
       "table Bridge has no column", false},
      {"PRAGMA journal_mode=DELETE; CREATE TABLE Configs (ConfigName TEXT); "
       "INSERT INTO Configs VALUES ('BridgeService');",
       "table Configs has no column Configs", false},
      {"", "file is not a database", false},
      // Its last changes still in the journal beside it, as another program left them.
      {"PRAGMA journal_mode=WAL; CREATE TABLE Bridge (Name TEXT); INSERT INTO Bridge VALUES ('COM1');",
       "table Bridge has no column", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason_part);
    const auto cfg = File(storage::kConfigFileName);
    const std::filesystem::path journal = cfg.string() + "-wal";
    std::filesystem::remove(cfg);
    std::filesystem::remove(journal);
    if (c.sql.empty())
      std::ofstream(cfg) << std::string(20000, 'x');
    else
      RawSql(cfg, c.sql, c.keep_journal);
    const std::string before = Bytes(cfg);
    const std::string journal_before = c.keep_journal ? Bytes(journal) : "";
    ASSERT_EQ(c.keep_journal, !journal_before.empty());
    {
      TBridgeService service(Host());
      try {
        service.Start();
        ADD_FAILURE() << "the start went on";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason_part), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("left as it is"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(Bytes(cfg), before) << "the refused file was changed";
    if (c.keep_journal)
      EXPECT_EQ(Bytes(journal), journal_before) << "the refused file's journal was changed";
    else
      EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(Kept(storage::kConfigFileName).empty()) << "a configuration is never set aside";
  }
}

// Garbage in the middle of the log: the service sets the file aside as it
// starts, keeps it as it was, says so in the event log and in the new log, and
// stores its records again.
TEST_F(ServiceFilesTest, ADamagedLogIsSetAsideKeptReportedAndANewOneUsed) {
  {
    auto log = storage::MakeLogDatabase(dir.Path());
    FillLog(*log, 3000);
  }
  const auto log_file = File(storage::kLogFileName);
  const auto size = std::filesystem::file_size(log_file);
  ASSERT_GT(size, 40 * 8192u);
  {
    std::fstream file(log_file, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size / 2 / 8192 * 8192));
    const std::string garbage(3 * 8192, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::string damaged = Bytes(log_file);

  TBridgeService service(Host());
  service.Start();
  const auto kept = Kept(storage::kLogFileName);
  ASSERT_EQ(kept.size(), 1u) << "the damaged log was not set aside";
  EXPECT_EQ(Bytes(kept[0]), damaged) << "the kept log is not the damaged one";
  const std::string kept_name = kept[0].filename().string();
  bool reported = false;
  for (const std::string& text : EventTexts())
    reported |= text.find("Portvane.log could not be used") != std::string::npos &&
                text.find("kept as " + kept_name) != std::string::npos;
  EXPECT_TRUE(reported) << "no event-log line names the kept file";

  service.Records().AddLog("Test", "Information", "after the damage");
  ASSERT_TRUE(service.Records().Drain(std::chrono::seconds(10)));
  std::vector<std::string> stored;
  for (const auto& row : service.LogDatabase().Query("SELECT LogContents FROM Log ORDER BY rowid")) {
    const Json record = Json::parse(row.Text("LogContents"));
    stored.push_back(record["Event"].get<std::string>() + ": " + record["Data"]["Message"].get<std::string>());
  }
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].rfind("TBridgeService.LogDatabase: Portvane.log could not be used", 0), 0u) << stored[0];
  EXPECT_NE(stored[0].find(kept_name), std::string::npos) << stored[0];
  EXPECT_EQ(stored[1], "Test: after the damage");
  for (const std::string& text : EventTexts()) EXPECT_EQ(text.find("Record lost"), std::string::npos) << text;
}

}  // namespace
}  // namespace pv
