/*
 * Runs RecordWorkers against a real log database and a fake push target. A test prepares a
 * Fixture, Make wires its clock, switches and queue bounds into a new set of workers, and records
 * then go in from the test's threads. Results are read from the Log table or from FakePush. The
 * work happens on other threads, so a test first drains the workers, waits for a count or destroys
 * them. The workers keep pointers into the fixture, which therefore has to be declared before them
 * and outlive them.
 */
#include "RecordWorkers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "Database.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"

namespace pv {
namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

// Sets the process's time zone for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The text is copied at once, because the pointer from getenv may no longer hold the old value
    // after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps its own idea of the zone; tzset makes it read TZ again, here and after
    // the restore.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor removes the variable instead of
  // writing one.
  std::optional<std::string> old_;
};

// Reads the fields as local time in the process's current zone, so a ScopedTimeZone must already
// be in force. A tm counts years from 1900 and months from 0: 2026, 3, 4 becomes 126, 2, 4.
WallClock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether summer time applies. With 0, 00:30 on 2026-03-30
  // in Berlin would be taken as winter time and come out an hour late.
  tm.tm_isdst = -1;
  return WallClock::from_time_t(std::mktime(&tm));
}

// Holds whoever passes it while it is closed, so that a test can keep a worker
// busy with the record in its hand.
class Gate {
 public:
  // The count goes up and down under one lock when the gate is open, because the wait then returns
  // without releasing it. WaitForPasser therefore sees only threads that are really held.
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Both sides share one condition variable: this wakes WaitForPasser, while Open wakes the held
    // threads. Each waiter checks its own predicate.
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if nobody is held within 30 seconds, so a worker that never arrives fails the
  // test instead of hanging it.
  bool WaitForPasser() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Open from the start, so tests that don't care about the gate pass straight through.
  bool open_ = true;
  int waiting_ = 0;
};

class FakePush final : public IRecordPush {
 public:
  size_t ConnectionCount() override { return connections.load(); }
  void Broadcast(const std::string& channel, const std::string& callback_id, const std::string& record) override {
    // Passed before the mutex is taken; otherwise a held worker would also block Count and each
    // test that reads the list.
    gate.Pass();
    std::lock_guard lock(mutex);
    pushed.push_back({channel, callback_id, Json::parse(record)});
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return pushed.size();
  }
  std::atomic<size_t> connections{0};
  std::mutex mutex;
  // Channel, callback id and parsed record, in order of arrival. Guarded by mutex, which tests
  // take themselves when they read the list directly.
  std::vector<std::tuple<std::string, std::string, Json>> pushed;
  Gate gate;
};

// Member order matters: the database is opened inside dir, so dir comes first, and on destruction
// the database is closed before the directory goes.
struct Fixture {
  TempDir dir;
  std::unique_ptr<Database> log_db = storage::MakeLogDatabase(dir.Path());
  FakePush push;
  std::atomic<bool> monitoring{false};
  std::atomic<int64_t> now_offset_s{0};
  // The workers' clock stands still at this time plus now_offset_s. It is no atomic, so a test
  // changes it only before Make.
  WallClock::time_point base = WallClock::now();
  Gate clock_gate;  // the log worker reads the clock for each record it stores
  RecordWorkers::Deps bounds;  // only the queue bounds are taken from it
  std::mutex failures_mutex;
  std::vector<std::string> failures;

  // Reads the bounds at the time of the call, so a test has to set them first. The lambdas capture
  // this fixture's address.
  std::unique_ptr<RecordWorkers> Make(int64_t log_max_bytes = kLogMaxBytes) {
    RecordWorkers::Deps deps;
    deps.log_max_bytes = log_max_bytes;
    deps.log_db = log_db.get();
    deps.push = [this]() -> IRecordPush* { return &push; };
    deps.monitoring_on = [this] { return monitoring.load(); };
    deps.now = [this] {
      clock_gate.Pass();
      return base + std::chrono::seconds(now_offset_s.load());
    };
    deps.monitoring_bytes = bounds.monitoring_bytes;
    deps.trap_bytes = bounds.trap_bytes;
    deps.log_bytes = bounds.log_bytes;
    // Called by the workers while the test may be looking at the list, hence the lock on both
    // sides.
    deps.on_failure = [this](const std::string& text) {
      std::lock_guard lock(failures_mutex);
      failures.push_back(text);
    };
    return std::make_unique<RecordWorkers>(std::move(deps));
  }
  int64_t LogRows() { return log_db->Query("SELECT count(*) AS n FROM Log").front().Integer("n"); }
  void InsertLogRow(const std::string& log_time) {
    storage::AppendLog(*log_db, "old-" + log_time, log_time, std::string("Information"), "{}");
  }
  // Sorting as text is sorting by time here, since the stamps have a fixed width and run from year
  // to millisecond.
  std::vector<std::string> LogTimes() {
    std::vector<std::string> times;
    for (const auto& row : log_db->Query("SELECT LogTime FROM Log ORDER BY LogTime")) times.push_back(row.Text("LogTime"));
    return times;
  }
};

TEST(RecordWorkersTest, LogRecordBecomesOneRowWithItsTypeAndWholeText) {
  Fixture f;
  auto records = f.Make();
  records->AddLog("DDServiceStop", "Information", "Service Stop:x");
  records->AddLogData("NoType", Json{{"Message", "m"}});
  ASSERT_TRUE(records->Drain(std::chrono::seconds(10)));
  auto rows = f.log_db->Query("SELECT * FROM Log ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text("LogID").size(), 36u);
  EXPECT_EQ(rows[0].Text("DataType"), "Information");
  // The clock is frozen at base, so a midnight passing during the test can't make the two dates
  // differ.
  EXPECT_EQ(rows[0].Text("LogTime").substr(0, 10), LocalStampOf(f.base).date);
  const Json stored = Json::parse(rows[0].Text("LogContents"));
  EXPECT_EQ(stored["CallbackId"], "Log");
  EXPECT_EQ(stored["Event"], "DDServiceStop");
  std::vector<std::string> keys;
  // Json keeps its pairs in insertion order, so this also pins the order in which the fields are
  // written, not just their presence.
  for (auto& [key, value] : stored["Data"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Type", "DateTime", "Date", "Time", "Message"}));
  EXPECT_EQ(stored["Data"]["Message"], "Service Stop:x");
  EXPECT_EQ(rows[1].Text("DataType"), "") << "a record without a type is stored with an empty one";
}

TEST(RecordWorkersTest, RetentionKeepsThreeCalendarDays) {
  ScopedTimeZone zone("UTC");
  Fixture f;
  // The first two rows lie one millisecond apart on either side of the limit. The February row has
  // a day of the month that would still pass if only days were compared, and the last has no
  // readable time.
  for (const char* t : {"2026-03-01 23:59:59.999", "2026-03-02 00:00:00.000", "2026-03-03 12:00:00.000",
                        "2026-02-04 10:00:00.000", "garbage"})
    f.InsertLogRow(t);
  // With the 4th as today, the 2nd, 3rd and 4th are kept. The limit is midnight at the start of
  // the 2nd, not 48 hours before 00:00:30.
  f.base = LocalTime(2026, 3, 4, 0, 0, 30);
  auto records = f.Make();
  records->AddLog("S", "Information", "m");
  ASSERT_TRUE(records->Drain(std::chrono::seconds(10)));
  EXPECT_EQ(f.LogTimes(), (std::vector<std::string>{"2026-03-02 00:00:00.000", "2026-03-03 12:00:00.000",
                                                    "2026-03-04 00:00:30.000"}));
}

TEST(RecordWorkersTest, RetentionCountsCalendarDaysAcrossDaylightSavingChange) {
  // Summer time began on 2026-03-29 (a 23-hour day): 48 hours before 00:30 on
  // the 30th is still the 27th, yet the 28th must be kept.
  ScopedTimeZone zone("Europe/Berlin");
  Fixture f;
  for (const char* t : {"2026-03-27 12:00:00.000", "2026-03-28 12:00:00.000", "2026-03-29 12:00:00.000"})
    f.InsertLogRow(t);
  // Today is the 30th, so the 28th is the oldest day kept and the row from the 27th goes.
  f.base = LocalTime(2026, 3, 30, 0, 30, 0);
  auto records = f.Make();
  records->AddLog("S", "Information", "m");
  ASSERT_TRUE(records->Drain(std::chrono::seconds(10)));
  EXPECT_EQ(f.LogTimes(), (std::vector<std::string>{"2026-03-28 12:00:00.000", "2026-03-29 12:00:00.000",
                                                    "2026-03-30 00:30:00.000"}));
}

TEST(RecordWorkersTest, FailedRetentionNeverStopsStoring) {
  Fixture f;
  // The trigger makes each delete of a log row fail, while inserts still work.
  f.log_db->Execute("CREATE TRIGGER NoDelete BEFORE DELETE ON Log BEGIN SELECT RAISE(ABORT, 'locked'); END");
  f.InsertLogRow("2000-01-01 00:00:00.000");
  auto records = f.Make();
  records->AddLog("S", "Error", "one");
  records->AddLog("S", "Error", "two");
  ASSERT_TRUE(records->Drain(std::chrono::seconds(10)));
  // The row from 2000, which could not be deleted, and the two new ones.
  EXPECT_EQ(f.LogRows(), 3);
  std::lock_guard lock(f.failures_mutex);
  // Two records were stored but the failure is reported once, so a lasting fault doesn't bring one
  // report per record.
  ASSERT_EQ(f.failures.size(), 1u);
  EXPECT_NE(f.failures[0].find("retention"), std::string::npos);
}

// A flood of records: the rows stay within their bound, the oldest go first,
// and neither the file nor its journal grows much past what they need.
TEST(RecordWorkersTest, TheLogStaysWithinItsBoundAndDropsTheOldestRecordsFirst) {
  Fixture f;
  constexpr int64_t kBound = 512 * 1024;
  constexpr int kRecords = 4000;  // about 2.5 MiB of rows, each stored on its own
  auto records = f.Make(kBound);
  const std::string filler(400, 'x');
  // The number leads the message so that std::stoi can read it back: it stops at the space before
  // the filler.
  for (int i = 0; i < kRecords; ++i) records->AddLog("Flood", "Information", std::to_string(i) + " " + filler);
  ASSERT_TRUE(records->Drain(std::chrono::seconds(120)));

  // Measured once per kCheckEvery bytes of records: the rows pass the bound by that much at most.
  constexpr int64_t kSlack = 2 * LogBound::kCheckEvery;
  EXPECT_LE(f.log_db->ContentBytes(), kBound + kSlack);
  const auto file = f.dir.Path() / storage::kLogFileName;
  EXPECT_LE(std::filesystem::file_size(file), static_cast<uintmax_t>(kBound + kSlack));
  // In write-ahead mode SQLite keeps its journal beside the database under this suffix, so the
  // main file's size alone would miss it.
  EXPECT_LE(std::filesystem::file_size(file.string() + "-wal"), static_cast<uintmax_t>(2 * storage::kLogJournalLimit))
      << "the journal is not cut back after its checkpoints";
  std::vector<int> kept;
  for (const auto& row : f.log_db->Query("SELECT LogContents FROM Log ORDER BY rowid"))
    kept.push_back(std::stoi(Json::parse(row.Text("LogContents"))["Data"]["Message"].get<std::string>()));
  ASSERT_GE(kept.size(), 400u);
  EXPECT_LT(kept.size(), static_cast<size_t>(kRecords));
  // The survivors must be an unbroken run up to the last record. If 700 are kept, the first must
  // be 3300 and the last 3999.
  for (size_t i = 0; i < kept.size(); ++i)
    ASSERT_EQ(kept[i], kRecords - static_cast<int>(kept.size() - i)) << "not the newest records, in order";
  std::lock_guard lock(f.failures_mutex);
  EXPECT_TRUE(f.failures.empty()) << f.failures.front();
}

TEST(RecordWorkersTest, TrapIsPushedUnderItsEntryKindOnlyWhileClientsAreConnected) {
  Fixture f;
  auto records = f.Make();
  records->BridgeOnTrap(Json{{"Event", "OnSocketConnected"}});
  // Draining before a client is counted makes sure the worker has dealt with the trap while there
  // were no connections.
  ASSERT_TRUE(records->Drain(std::chrono::seconds(10)));
  f.push.connections = 1;
  ASSERT_TRUE(records->Drain(std::chrono::seconds(10)));
  EXPECT_EQ(f.push.Count(), 0u) << "a trap from before any client connected is never delivered";

  records->BridgeOnTrap(Json{{"CallbackId", "Log"}, {"Event", "E"}});
  records->BridgeOnTrap(Json{{"Event", "F"}});
  records->BridgeOnTrap(Json::object());
  ASSERT_TRUE(WaitUntil([&] { return f.push.Count() == 3; }));
  std::lock_guard lock(f.push.mutex);
  EXPECT_EQ(std::get<0>(f.push.pushed[0]), "CallBackBase");
  EXPECT_EQ(std::get<1>(f.push.pushed[0]), "Trap");
  EXPECT_EQ(std::get<2>(f.push.pushed[0])["CallbackId"], "Log") << "a carried id stays unchanged";
  EXPECT_EQ(std::get<2>(f.push.pushed[1]).dump(), R"({"Event":"F","CallbackId":"Trap"})") << "appended last";
  EXPECT_EQ(std::get<2>(f.push.pushed[2]).dump(), R"({"CallbackId":"Trap"})");
}

TEST(RecordWorkersTest, MonitoringIsPushedOnlyWhileMonitoringIsOn) {
  Fixture f;
  f.push.connections = 1;
  auto records = f.Make();
  records->AddMonitoring("BridgeMonitoring", "OnDTR", [](Json& d) { d["Message"] = "off"; });
  ASSERT_TRUE(records->Drain(std::chrono::seconds(10)));
  EXPECT_EQ(f.push.Count(), 0u);
  f.monitoring = true;
  records->AddMonitoring("BridgeMonitoring", "OnDTR", [](Json& d) { d["Message"] = "on"; });
  ASSERT_TRUE(WaitUntil([&] { return f.push.Count() == 1; }));
  std::lock_guard lock(f.push.mutex);
  const Json& record = std::get<2>(f.push.pushed[0]);
  EXPECT_EQ(std::get<1>(f.push.pushed[0]), "Monitoring");
  EXPECT_EQ(record["CallbackId"], "Monitoring");
  EXPECT_EQ(record["DataClass"], "BridgeMonitoring");
  EXPECT_EQ(record["Data"]["Message"], "on");
}

TEST(RecordWorkersTest, FillFailureStillQueuesWhatWasFilledAndReachesTheCaller) {
  Fixture f;
  f.push.connections = 1;
  f.monitoring = true;
  auto records = f.Make();
  // The exception comes out of AddMonitoring on the caller's thread, yet the record with the field
  // set before the throw is still queued and pushed.
  EXPECT_THROW(records->AddMonitoring("C", "E",
                                      [](Json& d) {
                                        d["PortName"] = "COM1";
                                        throw std::runtime_error("fill failed");
                                      }),
               std::runtime_error);
  ASSERT_TRUE(WaitUntil([&] { return f.push.Count() == 1; }));
  std::lock_guard lock(f.push.mutex);
  EXPECT_EQ(std::get<2>(f.push.pushed[0])["Data"]["PortName"], "COM1");
}

TEST(RecordWorkersTest, ManyProducersLoseNothingAndLogRecordsNeverGetPushed) {
  Fixture f;
  f.push.connections = 1;
  auto records = f.Make();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) records->BridgeOnLog(Json{{"Data", {{"Type", "Information"}}}});
    });
  for (auto& p : producers) p.join();
  records.reset();  // the destructor drains before it ends the workers
  // Four threads with 50 records each. A connection is counted throughout, so the absence of
  // pushes below is not for want of a client.
  EXPECT_EQ(f.LogRows(), 200);
  EXPECT_EQ(f.push.Count(), 0u);
}


// What reached the end of a kind's road (pushed, or stored for log records), in
// order: each record's "N", or -d for a record that reports d dropped records.
std::vector<int64_t> Delivered(Fixture& f, RecordWorkers::Kind kind) {
  std::vector<Json> records;
  if (kind == RecordWorkers::Kind::kLog) {
    for (const auto& row : f.log_db->Query("SELECT LogContents FROM Log ORDER BY rowid"))
      records.push_back(Json::parse(row.Text("LogContents")));
  } else {
    std::lock_guard lock(f.push.mutex);
    for (const auto& pushed : f.push.pushed) records.push_back(std::get<2>(pushed));
  }
  std::vector<int64_t> order;
  for (const Json& record : records) {
    if (TJSONFunc::GetString(record, "DataClass") == "RecordLoss") {
      EXPECT_EQ(TJSONFunc::GetString(record["Data"], "Type"), "Error");
      // The tests number their records from 0 up, so a negative entry can only be a loss report.
      order.push_back(-TJSONFunc::GetInt64(record["Data"], "Dropped"));
    } else {
      order.push_back(TJSONFunc::GetInt64(record, "N"));
    }
  }
  return order;
}

TEST(RecordWorkersTest, AFullQueueDropsItsOldestOrNewestAndReportsEachGapInItsPlace) {
  using Kind = RecordWorkers::Kind;
  struct Case {
    Kind kind;
    const char* callback_id;
    bool drops_oldest;
  };
  const Case cases[] = {{Kind::kMonitoring, "Monitoring", true}, {Kind::kTrap, "Trap", true}, {Kind::kLog, "Log", false}};
  constexpr int kRecords = 100;
  constexpr size_t kBound = 200 * 1024;  // about ten of the records below
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callback_id);
    Fixture f;
    f.push.connections = 1;
    f.monitoring = true;
    f.bounds.monitoring_bytes = f.bounds.trap_bytes = f.bounds.log_bytes = kBound;
    auto records = f.Make();
    const auto add = [&](int n) {
      const Json record{{"N", n}, {"Data", {{"Type", "Data"}, {"Pad", std::string(20 * 1024, 'x')}}}};
      if (c.kind == Kind::kMonitoring) records->BridgeOnMonitor(record);
      if (c.kind == Kind::kTrap) records->BridgeOnTrap(record);
      if (c.kind == Kind::kLog) records->BridgeOnLog(record);
    };
    // The worker takes the first record and is held with it in its hand.
    Gate& gate = c.kind == Kind::kLog ? f.clock_gate : f.push.gate;
    // Closed before the first record is added, so that the worker can't slip past with it.
    gate.Close();
    add(0);
    // Without this wait record 0 might still be queued and be dropped with the others; the
    // expected order relies on it being out of the queue.
    ASSERT_TRUE(gate.WaitForPasser());
    for (int n = 1; n < kRecords; ++n) add(n);
    EXPECT_LE(records->QueuedBytes(c.kind), kBound);
    const uint64_t dropped = records->Dropped(c.kind);
    // Record 0 is in the worker's hand and 99 more compete for room for about nine, so some 90 are
    // lost.
    EXPECT_GT(dropped, 80u);
    gate.Open();
    ASSERT_TRUE(records->Drain(std::chrono::seconds(30)));

    // Every record is delivered or counted, and each count stands where its gap is.
    const std::vector<int64_t> order = Delivered(f, c.kind);
    const int64_t d = static_cast<int64_t>(dropped);
    std::vector<int64_t> expected{0};
    if (c.drops_oldest) {
      // With 90 dropped, the oldest-first queues deliver 0, the report of 90, then 91 to 99.
      expected.push_back(-d);
      for (int64_t n = 1 + d; n < kRecords; ++n) expected.push_back(n);
    } else {
      // With 90 dropped, the log queue keeps what it had: 0, then 1 to 9, then the report in the
      // place of the refused records.
      for (int64_t n = 1; n < kRecords - d; ++n) expected.push_back(n);
      expected.push_back(-d);
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(records->QueuedBytes(c.kind), 0u);
  }
}

TEST(RecordWorkersTest, ARecordLargerThanItsWholeQueueIsDroppedAndReported) {
  Fixture f;
  f.push.connections = 1;
  f.bounds.trap_bytes = 4096;
  auto records = f.Make();
  // The padding alone is twice the queue's bound, so this record can't fit even into an empty
  // queue. Its report must still come ahead of record 2.
  records->BridgeOnTrap(Json{{"N", 1}, {"Data", {{"Pad", std::string(8192, 'x')}}}});
  records->BridgeOnTrap(Json{{"N", 2}});
  ASSERT_TRUE(records->Drain(std::chrono::seconds(30)));
  EXPECT_EQ(Delivered(f, RecordWorkers::Kind::kTrap), (std::vector<int64_t>{-1, 2}));
}

}  // namespace
}  // namespace pv
