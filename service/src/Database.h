// A thin RAII layer over one SQLite connection: opened on first use with the
// service's settings (write-ahead journal, page size 8192 for new files, busy
// time-out 10 s), the file created readable only by the owner and group (0640),
// the schema applied after each open (tables created when missing), and every
// value bound as a parameter: statement texts are fixed by the caller's code.
//
// Each open first reads the file without changing it: a file that is not a
// database, fails SQLite's quick check or holds a table without a column of the
// schema is refused (left exactly as it is) or, where the settings say so, set
// aside under a new name and a new file begun. Only then are the settings and
// the schema applied.
//
// One lock per connection: each public call holds it for its statement; a caller
// that needs several statements as one operation (update-or-insert) holds
// Lock() around them (the lock is recursive).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace pv {

class DatabaseError : public std::runtime_error {
 public:
  explicit DatabaseError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
  // SQLite's extended result code; 0 when the failure is not the engine's.
  int Code() const { return code_; }
  bool DiskFull() const;

 private:
  int code_;
};

// How a database file is kept.
struct DatabaseSettings {
  // A commit is on the disk when it returns (synchronous=FULL). Otherwise the
  // journal is synced only at checkpoints, and a power cut may take the last
  // commits with it.
  bool durable_commits = false;
  // The journal is checkpointed into the file once it holds this many pages,
  // and cut back to `journal_limit` bytes when it starts over.
  int checkpoint_pages = 1000;
  int64_t journal_limit = 1 << 20;
  // A file that cannot be used: refused (the open fails naming the fault), or
  // set aside with its journal as "<file>.damaged-<yyyymmdd-hhnnss>" and a new
  // file begun, reported through OnSetAside.
  enum class Unusable { kRefuse, kSetAside };
  Unusable unusable = Unusable::kRefuse;
  // Files set aside that are kept, the newest; older ones are deleted with their journals.
  int kept_set_aside = 3;
  // Bytes kept allocated in "<file>-reserve" while the disk has room; given up
  // when a deletion meets a full disk, so that its journal can be written.
  int64_t reserve_bytes = 0;
  // The connection's page cache holds at most this many KiB (10000 pages of 8 KiB
  // by default); it fills with the pages read, so a large file needs a bound.
  int cache_kib = 80000;
  // New files track their free pages (incremental auto-vacuum), so that Shrink
  // gives them back to the file system; files made without it keep their size
  // and reuse their free pages.
  bool shrinkable = false;
};

// A bound parameter or a column value.
using DbValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One result row, with its values addressed by column name (first match, ASCII
// case ignored, as SQLite names columns).
class DbRow {
 public:
  DbRow(std::shared_ptr<const std::vector<std::string>> columns, std::vector<DbValue> values);
  bool Has(std::string_view column) const;
  // Throws DatabaseError for an unknown column.
  const DbValue& Value(std::string_view column) const;
  // NULL gives "", numbers their decimal text.
  std::string Text(std::string_view column) const;
  // NULL gives 0, text its leading integer (0 when none).
  int64_t Integer(std::string_view column) const;
  const std::vector<std::string>& Columns() const { return *columns_; }
  const std::vector<DbValue>& Values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<DbValue> values_;
};
using DbRows = std::vector<DbRow>;

class Database {
 public:
  // Nothing is opened here; `schema` (statements separated by ';', fixed text)
  // runs after every open.
  Database(std::filesystem::path file, std::string schema, DatabaseSettings settings = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& File() const { return file_; }

  // Holds this connection's lock across several calls (one operation).
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mutex_); }

  // Runs one statement with `params` bound to ?1..?n; the number of rows changed.
  int64_t Execute(std::string_view sql, const std::vector<DbValue>& params = {});
  // Runs one query and returns its rows in the engine's order.
  DbRows Query(std::string_view sql, const std::vector<DbValue>& params = {});
  // As Query, handing each row to `each` until it returns false.
  void QueryEach(std::string_view sql, const std::vector<DbValue>& params,
                 const std::function<bool(const DbRow&)>& each);

  // Deletes the rows of `table` meeting `where` (SQL with ?1..?n for `params`;
  // "" for every row) in one transaction, then Shrink. On a full disk the
  // reserve is given up and the rows are deleted in steps of kDeleteStep, oldest
  // first, each its own transaction with the journal started over in between,
  // so that no step needs more journal than the one before it freed; a step
  // that fails then names how many rows the earlier ones deleted. The number
  // of rows deleted.
  int64_t DeleteRows(std::string_view table, std::string_view where, const std::vector<DbValue>& params);
  static constexpr int64_t kDeleteStep = 256;
  // Gives free pages back to the file system (a shrinkable file), cuts the
  // journal to nothing and makes the reserve again, each as far as the disk and
  // the readers allow.
  void Shrink();
  // The bytes of the pages that hold rows (the file's free pages not counted).
  int64_t ContentBytes();

  // `report` is told, with a text naming the fault and the kept file, when an
  // unusable file was set aside. It runs on the thread that found the fault,
  // holding this connection's lock with the new file open: it may use this
  // database, and must not wait for another thread that does.
  void OnSetAside(std::function<void(const std::string& report)> report);

  // Opens now (normally the first statement does); throws DatabaseError.
  void Open();
  bool IsOpen() const;
  // Closes the connection; the next statement opens it again.
  void Close();

 private:
  sqlite3* Handle();  // under the lock; opens on demand
  sqlite3* OpenChecked();
  // Runs `body` on the open connection under the lock; a fault that shows the
  // file damaged sets it aside (when the settings say so) before it goes on.
  template <typename Body>
  auto Run(Body&& body);
  void SetAside(const std::string& fault);
  void DropOldSetAside();
  void KeepReserve();
  void ShrinkOpen(sqlite3* db);

  const std::filesystem::path file_;
  const std::string schema_;
  const DatabaseSettings settings_;
  mutable std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  std::function<void(const std::string&)> on_set_aside_;
  std::string set_aside_report_;  // told once the new file is open
};

// A read-only connection of its own to a database file, for one thread: with
// the write-ahead journal its reads neither wait for the writer nor hold it up,
// and no lock of a Database is taken. The page cache is small, so a reader costs
// little memory however much it reads.
class DbReader {
 public:
  // Opens the file read-only (it must exist); throws DatabaseError.
  explicit DbReader(const std::filesystem::path& file);
  ~DbReader();
  DbReader(const DbReader&) = delete;
  DbReader& operator=(const DbReader&) = delete;

  // Runs one query, handing each row to `each` until it returns false; the
  // query reads one state of the file however long it runs. `still_wanted`
  // (may be empty) is asked about every kWantedCheck while the query runs; once
  // false, the query fails with DatabaseError.
  void QueryEach(std::string_view sql, const std::vector<DbValue>& params,
                 const std::function<bool(const DbRow&)>& each, const std::function<bool()>& still_wanted = {});
  static constexpr std::chrono::milliseconds kWantedCheck{50};
  // From any thread while the reader exists: the running statement and every
  // later one fail at once with DatabaseError.
  void Interrupt();

 private:
  // Called by SQLite every few steps of a running statement; non-zero stops it.
  int Progress();

  sqlite3* db_ = nullptr;
  std::atomic<bool> interrupted_{false};
  const std::function<bool()>* still_wanted_ = nullptr;  // of the running query
  std::chrono::steady_clock::time_point next_wanted_check_;
};

}  // namespace pv
