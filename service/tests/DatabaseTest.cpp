#include "Database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "ServiceStorage.h"
#include "ServiceTestSupport.h"

namespace pv {
namespace {

using testsupport::FillLog;
using testsupport::TempDir;

std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Overwrite(const std::filesystem::path& file, std::streamoff at, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(at);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A log of 3000 rows with three pages of garbage in its middle, which no
// append reaches: only reading the whole table meets them.
void DamageTheMiddle(const std::filesystem::path& file) {
  const auto pages = std::filesystem::file_size(file) / 8192;
  Overwrite(file, static_cast<std::streamoff>(pages / 2 * 8192), std::string(3 * 8192, '\x5a'));
}

// The kept files, their journals left out.
std::vector<std::filesystem::path> KeptFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (file.find(".damaged-") != std::string::npos && !file.ends_with("-wal") && !file.ends_with("-shm"))
      kept.push_back(entry.path());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

DatabaseSettings SetAside() {
  DatabaseSettings settings;
  settings.unusable = DatabaseSettings::Unusable::kSetAside;
  return settings;
}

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
  // Opened one after the other, as two services would be: the race is the saving.
  storage::ListBridges(*first);
  storage::ListBridges(*second);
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

// Each way a file can be unusable, under each setting: refused, it stays
// exactly as it was; set aside, it is kept whole under a stamped name, reported
// once, and a new file with the schema is used.
TEST(DatabaseTest, AFileThatCannotBeUsedIsRefusedAsItIsOrSetAsideAndReplaced) {
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason_part;
  } faults[] = {
      {"garbage in the middle",
       [](const std::filesystem::path& file) {
         FillLog(*storage::MakeLogDatabase(file.parent_path()), 3000);
         DamageTheMiddle(file);
       },
       "quick check"},
      {"no database", [](const std::filesystem::path& file) { std::ofstream(file) << std::string(9000, 'x'); },
       "file is not a database"},
      {"a column missing",
       [](const std::filesystem::path& file) {
         Database(file, "CREATE TABLE Log (LogID TEXT, LogTime TEXT); INSERT INTO Log VALUES ('a', 'b')").Open();
       },
       "table Log has no column DataType"},
  };
  for (const auto& fault : faults) {
    for (const bool set_aside : {false, true}) {
      SCOPED_TRACE(std::string(fault.what) + (set_aside ? ", set aside" : ", refused"));
      TempDir dir;
      const auto file = dir.Path() / storage::kLogFileName;
      fault.make(file);
      const std::string before = Bytes(file);
      Database db(file, storage::kLogSchema, set_aside ? SetAside() : DatabaseSettings{});
      std::vector<std::string> reports;
      db.OnSetAside([&](const std::string& report) { reports.push_back(report); });
      if (!set_aside) {
        try {
          db.Open();
          ADD_FAILURE() << "opened";
        } catch (const DatabaseError& e) {
          EXPECT_NE(std::string(e.what()).find(fault.reason_part), std::string::npos) << e.what();
        }
        EXPECT_EQ(Bytes(file), before);
        EXPECT_TRUE(KeptFiles(dir.Path()).empty());
        EXPECT_TRUE(reports.empty());
        continue;
      }
      EXPECT_EQ(db.Query("SELECT count(*) AS n FROM Log").front().Integer("n"), 0);
      const auto kept = KeptFiles(dir.Path());
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(Bytes(kept[0]), before);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].find(fault.reason_part), std::string::npos) << reports[0];
      EXPECT_NE(reports[0].find("kept as " + kept[0].filename().string()), std::string::npos) << reports[0];
    }
  }
}

// Damage that shows only once the file is in use: the statement that meets it
// fails, and the next one goes to a new file, the old one kept with its journal.
TEST(DatabaseTest, DamageFoundInUseSetsTheFileAsideForTheNextStatement) {
  TempDir dir;
  const auto file = dir.Path() / storage::kLogFileName;
  FillLog(*storage::MakeLogDatabase(dir.Path()), 3000);
  Database db(file, storage::kLogSchema, SetAside());
  std::vector<std::string> reports;
  db.OnSetAside([&](const std::string& report) { reports.push_back(report); });
  db.Open();
  DamageTheMiddle(file);
  // Another writer's commit makes this connection read the file again.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO Log (LogID) VALUES ('late')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  EXPECT_THROW(db.Query("SELECT count(*) AS n FROM Log WHERE LogContents LIKE '%x%'"), DatabaseError);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("malformed"), std::string::npos) << reports[0];
  const auto kept = KeptFiles(dir.Path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename().string().rfind("Portvane.log.damaged-", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(kept[0].string() + "-wal")) << "the late commit went with the file";
  EXPECT_EQ(db.Execute("INSERT INTO Log (LogID) VALUES ('new')"), 1);
  EXPECT_EQ(db.Query("SELECT LogID FROM Log").size(), 1u);
}

// A data folder others can write to: a link planted in the place of a file the
// log keeps is never written through; a link among the folders above is no
// such link.
TEST(DatabaseTest, AFileOfTheLogIsNeverReachedThroughALink) {
  const struct {
    const char* planted;  // "" plants nothing
    bool opens;
  } cases[] = {
      {storage::kLogFileName, false},
      {"Portvane.log-reserve", true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.planted ? c.planted : "no link planted");
    TempDir dir;
    std::filesystem::create_directory(dir.Path() / "real");
    std::filesystem::create_directory_symlink(dir.Path() / "real", dir.Path() / "data");
    const auto folder = dir.Path() / "data";  // a folder reached through a link
    const auto victim = dir.Path() / "victim";
    std::ofstream(victim).close();
    if (*c.planted) std::filesystem::create_symlink(victim, folder / c.planted);
    auto log = storage::MakeLogDatabase(folder);
    if (c.opens) {
      EXPECT_NO_THROW(log->Open());
      EXPECT_EQ(log->Execute("INSERT INTO Log (LogID) VALUES ('a')"), 1);
    } else {
      EXPECT_THROW(log->Open(), DatabaseError);
    }
    EXPECT_EQ(std::filesystem::file_size(victim), 0u);
    if (*c.planted) {
      EXPECT_TRUE(std::filesystem::is_symlink(folder / c.planted));
    }
  }
}

// Each log set aside may be as large as the log: the newest three are kept,
// with their journals, whatever else the folder holds.
TEST(DatabaseTest, OnlyTheNewestLogsSetAsideAreKept) {
  TempDir dir;
  const std::string base = std::string(storage::kLogFileName) + ".damaged-";
  const std::vector<std::string> older{base + "20250101-000000", base + "20250101-000000-2",
                                       base + "20250101-000000-10", base + "20240101-235959"};
  const std::vector<std::string> others{"Other.log.damaged-20200101-000000", base + "notes",
                                        base + "20200101-000000-x"};
  for (const auto& name : older) std::ofstream(dir.Path() / name) << name;
  std::ofstream(dir.Path() / (older[3] + "-wal")) << "journal";
  for (const auto& name : others) std::ofstream(dir.Path() / name) << name;
  std::ofstream(dir.Path() / storage::kLogFileName) << std::string(9000, 'x');

  Database db(dir.Path() / storage::kLogFileName, storage::kLogSchema, SetAside());
  db.Open();
  std::vector<std::string> kept;
  for (const auto& file : KeptFiles(dir.Path())) kept.push_back(file.filename().string());
  for (const auto& name : others) std::erase(kept, name);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_GT(kept[2], base + "2026");  // the one set aside now
  EXPECT_EQ(kept[0], older[2]);       // "-10" came after "-2"
  EXPECT_EQ(kept[1], older[1]);
  for (const auto& name : {older[0], older[3], older[3] + "-wal"})
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir.Path() / name)) << name;
}

// The log connection's memory does not follow the log as it fills: a log of
// about 18 MiB, written and read through whole, leaves its page cache at a few
// MiB (10000 pages would hold all of it).
TEST(DatabaseTest, TheLogsPageCacheStaysAtAFewMiBWhateverTheLogHolds) {
  TempDir dir;
  auto log = storage::MakeLogDatabase(dir.Path());
  FillLog(*log, 60000);
  ASSERT_GT(log->ContentBytes(), 16 << 20);
  storage::RetainLogDates(*log, {"2026-12-14", "2026-12-15", "2026-12-16"});  // reads every row, keeps them
  EXPECT_EQ(log->Query("SELECT count(*) AS n FROM Log").front().Integer("n"), 60000);
  EXPECT_LT(sqlite3_memory_used(), 8 << 20) << "bytes held by SQLite";
}

// Deleted rows go back to the file system, the journal is cut to nothing and
// the reserve is there for the next full disk.
TEST(DatabaseTest, DeletingRowsGivesTheirSpaceBackAndKeepsTheReserve) {
  TempDir dir;
  auto log = storage::MakeLogDatabase(dir.Path());
  FillLog(*log, 20000);
  const auto file = dir.Path() / storage::kLogFileName;
  log->Shrink();
  const auto full_size = std::filesystem::file_size(file);
  ASSERT_GT(full_size, 5u << 20);

  EXPECT_EQ(log->DeleteRows("Log", "LogID <> ?1", {std::string("G7")}), 19999);
  EXPECT_LT(std::filesystem::file_size(file), full_size / 20);
  EXPECT_EQ(std::filesystem::file_size(file.string() + "-wal"), 0u);
  EXPECT_EQ(std::filesystem::file_size(file.string() + "-reserve"), static_cast<uintmax_t>(storage::kLogReserveBytes));
  EXPECT_LT(log->ContentBytes(), 64 * 1024);
  const auto left = log->Query("SELECT LogID FROM Log");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Text("LogID"), "G7");
}

// A reader in the middle of an older state of the log keeps it: the deletion's
// checkpoints wait for it once, briefly, and not at each of their many steps.
TEST(DatabaseTest, DeletingWhileAReaderHoldsAnOlderStateWaitsForItOnceAtMost) {
  TempDir dir;
  auto log = storage::MakeLogDatabase(dir.Path());
  FillLog(*log, 60000);
  DbReader reader(dir.Path() / storage::kLogFileName);
  std::atomic<bool> reading{false}, release{false};
  size_t rows_read = 0;
  std::thread holder([&] {
    reader.QueryEach("SELECT LogID FROM Log", {}, [&](const DbRow&) {
      ++rows_read;
      reading = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    });
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return reading.load(); }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(log->DeleteRows("Log", "DataType = ?1", {std::string("Information")}), 60000);
  const auto took = std::chrono::steady_clock::now() - started;
  release = true;
  holder.join();
  EXPECT_EQ(rows_read, 60000u) << "the reader lost its state";
  // Waiting a second at each of its steps would take over a minute.
  EXPECT_LT(took, testsupport::kSlowdown * std::chrono::seconds(15));
  EXPECT_EQ(log->Query("SELECT count(*) AS n FROM Log").front().Integer("n"), 0);
}

}  // namespace
}  // namespace pv
