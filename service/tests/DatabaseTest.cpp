#include "Database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ServiceStorage.h"
#include "ServiceTestSupport.h"

namespace pv {
namespace {

using testsupport::TempDir;

TEST(DatabaseTest, NewFilesAreOwnerAndGroupOnlyWhateverTheUmask) {
  TempDir dir;
  const mode_t old_mask = umask(0);
  {
    auto db = storage::MakeConfigDatabase(dir.Path());
    db->Execute("INSERT INTO Configs (ConfigName, Configs) VALUES (?1, ?2)", {std::string("a"), std::string("b")});
    struct stat st {};
    ASSERT_EQ(stat(db->File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const auto wal = db->File().string() + "-wal";
    ASSERT_EQ(stat(wal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "the journal must not be readable by others";
  }
  umask(old_mask);
}

TEST(DatabaseTest, OpensWithWriteAheadJournalAndLargePagesAndCreatesTables) {
  TempDir dir;
  auto db = storage::MakeLogDatabase(dir.Path());
  EXPECT_EQ(db->Query("PRAGMA journal_mode").front().Text("journal_mode"), "wal");
  EXPECT_EQ(db->Query("PRAGMA page_size").front().Integer("page_size"), 8192);
  EXPECT_EQ(db->Query("SELECT count(*) AS n FROM Log").front().Integer("n"), 0);
  auto cfg = storage::MakeConfigDatabase(dir.Path());
  for (const char* table : {"Bridge", "Device", "Configs"})
    EXPECT_EQ(cfg->Query("SELECT count(*) AS n FROM sqlite_master WHERE type='table' AND name=?1",
                         {std::string(table)})
                  .front()
                  .Integer("n"),
              1)
        << table;
}

TEST(DatabaseTest, ValuesAreBoundNeverSpliced) {
  TempDir dir;
  auto db = storage::MakeConfigDatabase(dir.Path());
  const std::string hostile = "x'); DROP TABLE Bridge; --";
  storage::SaveBridge(*db, hostile, true, "{\"a\":\"'\"}");
  auto rows = storage::ListBridges(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port_name, hostile);
  EXPECT_FALSE(storage::DeleteBridge(*db, "x"));
  EXPECT_TRUE(storage::DeleteBridge(*db, hostile));
}

TEST(DatabaseTest, FailureReachesTheStatementAndTheConnectionRecovers) {
  TempDir dir;
  Database db(dir.Path() / "missing-folder" / "x.db", "CREATE TABLE IF NOT EXISTS T (A TEXT);");
  EXPECT_THROW(db.Execute("INSERT INTO T VALUES (?1)", {std::string("v")}), DatabaseError);
  std::filesystem::create_directory(dir.Path() / "missing-folder");
  EXPECT_EQ(db.Execute("INSERT INTO T VALUES (?1)", {std::string("v")}), 1);
  EXPECT_THROW(db.Execute("INSERT INTO T VALUES (?1)", {}), DatabaseError) << "a missing value is refused";
}

TEST(DatabaseTest, BridgeRowsAreOnePerPortWhateverTheCaseAndKeepTheirId) {
  TempDir dir;
  auto db = storage::MakeConfigDatabase(dir.Path());
  storage::SaveBridge(*db, "COM10", true, "{}");
  storage::SaveBridge(*db, "COM9", false, "{}");
  const std::string id = storage::ListBridges(*db)[1].bridge_id;
  storage::SaveBridge(*db, "com10", false, "{\"x\":1}");
  auto rows = storage::ListBridges(*db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].port_name, "COM9") << "shorter names first";
  EXPECT_EQ(rows[1].port_name, "com10");
  EXPECT_EQ(rows[1].bridge_id, id);
  EXPECT_EQ(rows[1].bridge_id.size(), 36u);
  EXPECT_FALSE(rows[1].port_enable);
  EXPECT_EQ(rows[1].configs, "{\"x\":1}");
}

// Two services on one folder (or two connections of one) saving the same new
// port at the same moment store it once.
TEST(DatabaseTest, OnePortSavedFromTwoConnectionsAtOnceIsOneRow) {
  TempDir dir;
  auto first = storage::MakeConfigDatabase(dir.Path());
  auto second = storage::MakeConfigDatabase(dir.Path());
  constexpr int kNames = 100;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "COM" + std::to_string(i);
    std::atomic<int> ready{0};
    const auto save = [&](Database& db, const std::string& spelling, const std::string& configs) {
      ++ready;
      while (ready < 2) {
      }
      storage::SaveBridge(db, spelling, true, configs);
    };
    std::thread a(save, std::ref(*first), name, "{\"by\":\"a\"}");
    std::thread b(save, std::ref(*second), "com" + std::to_string(i), "{\"by\":\"b\"}");
    a.join();
    b.join();
  }
  const auto rows = storage::ListBridges(*first);
  EXPECT_EQ(rows.size(), static_cast<size_t>(kNames)) << "names that differ in case are one port";
  for (const auto& row : rows) EXPECT_EQ(row.bridge_id.size(), 36u) << row.port_name;
  EXPECT_THROW(first->Execute("INSERT INTO Bridge (PortName) VALUES ('Com1')"), DatabaseError)
      << "a second row of one port is refused";
  EXPECT_TRUE(storage::DeleteBridge(*second, "COM1"));
  EXPECT_FALSE(storage::FindBridge(*first, "com1")) << "nothing of a deleted port is left";
}

// A store in which an earlier version saved one port twice opens with one row
// per port: the first, which that version read and updated, so it holds the
// port's last acknowledged configuration.
TEST(DatabaseTest, AStoreWithOnePortSavedTwiceOpensWithOneRowForIt) {
  TempDir dir;
  {
    Database earlier(dir.Path() / storage::kConfigFileName,
                     "CREATE TABLE Bridge (BridgeID TEXT, PortName TEXT COLLATE NOCASE, "
                     "PortEnable INTEGER NOT NULL DEFAULT 0, BridgeConfigs TEXT);"
                     "CREATE INDEX Bridge_PortName ON Bridge (PortName);");
    const char* rows[][3] = {{"id-1", "COM5", "{\"v\":\"updated\"}"},
                             {"id-2", "COM6", "{}"},
                             {"id-3", "COM5", "{\"v\":\"second\"}"},
                             {"id-4", "com5", "{\"v\":\"third\"}"}};
    for (const auto& row : rows)
      earlier.Execute("INSERT INTO Bridge (BridgeID, PortName, PortEnable, BridgeConfigs) VALUES (?1, ?2, 1, ?3)",
                      {std::string(row[0]), std::string(row[1]), std::string(row[2])});
  }
  auto db = storage::MakeConfigDatabase(dir.Path());
  const auto rows = storage::ListBridges(*db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bridge_id, "id-1");
  EXPECT_EQ(rows[0].configs, "{\"v\":\"updated\"}");
  EXPECT_EQ(rows[1].bridge_id, "id-2");
  storage::SaveBridge(*db, "com5", false, "{}");
  EXPECT_EQ(storage::ListBridges(*db).size(), 2u);
  EXPECT_EQ(storage::FindBridge(*db, "COM5")->bridge_id, "id-1") << "the row keeps its id";
}

TEST(DatabaseTest, ConfigsRowIsWrittenOnceAndUpdated) {
  TempDir dir;
  auto db = storage::MakeConfigDatabase(dir.Path());
  EXPECT_FALSE(storage::ReadConfigs(*db, "BridgeService"));
  storage::WriteConfigs(*db, "BridgeService", "{\"a\":1}");
  storage::WriteConfigs(*db, "BridgeService", "{\"a\":2}");
  EXPECT_EQ(storage::ReadConfigs(*db, "BridgeService").value(), "{\"a\":2}");
  EXPECT_EQ(db->Query("SELECT count(*) AS n FROM Configs").front().Integer("n"), 1);
}

// A query that runs long without a row to hand on (a search that finds little)
// stops soon after it is no longer wanted.
TEST(DatabaseTest, AReaderStopsALongQueryOnceItIsNoLongerWanted) {
  TempDir dir;
  storage::MakeLogDatabase(dir.Path())->Execute("SELECT 1");
  DbReader reader(dir.Path() / storage::kLogFileName);
  std::atomic<bool> wanted{true};
  std::thread hang_up([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the query is well under way
    wanted = false;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(reader.QueryEach(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n WHERE i < 0", {},
                   [](const DbRow&) { return true; }, [&] { return wanted.load(); }),
               DatabaseError);
  hang_up.join();
  // The query never ends by itself: the bound only has to stay clear of a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testsupport::kSlowdown * std::chrono::seconds(10));
}

}  // namespace
}  // namespace pv
