// A thin RAII layer over one SQLite connection: opened on first use with the
// service's settings (write-ahead journal, page size 8192 for new files, busy
// time-out 10 s), the file created readable only by the owner and group (0640),
// the schema applied after each open (tables created when missing), and every
// value bound as a parameter: statement texts are fixed by the caller's code.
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
  using std::runtime_error::runtime_error;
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
  Database(std::filesystem::path file, std::string schema);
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

  // Opens now (normally the first statement does); throws DatabaseError.
  void Open();
  bool IsOpen() const;
  // Closes the connection; the next statement opens it again.
  void Close();

 private:
  sqlite3* Handle();  // under the lock; opens on demand

  const std::filesystem::path file_;
  const std::string schema_;
  mutable std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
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
