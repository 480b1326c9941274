#include "Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace pv {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kReaderCacheKiB = 1024;
constexpr int kProgressSteps = 1000;  // virtual machine steps between checks for an interrupt

[[noreturn]] void Fail(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db ? sqlite3_errmsg(db) : "out of memory";
  throw DatabaseError(text);
}

// Prepared statement that is finalised whatever happens.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
      Fail(db, "prepare");
    if (!stmt_) throw DatabaseError("empty statement");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(const std::vector<DbValue>& params) {
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_))
      throw DatabaseError("statement takes " + std::to_string(sqlite3_bind_parameter_count(stmt_)) +
                          " values, " + std::to_string(params.size()) + " given");
    for (size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(stmt_, index);
            else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(stmt_, index, v);
            else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt_, index, v);
            else return sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          },
          params[i]);
      if (rc != SQLITE_OK) Fail(db_, "bind");
    }
  }
  // True while a row is there.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(db_, "step");
  }
  std::shared_ptr<const std::vector<std::string>> Columns() {
    auto names = std::make_shared<std::vector<std::string>>();
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt_, i));
    return names;
  }
  std::vector<DbValue> Values() {
    std::vector<DbValue> values;
    const int n = sqlite3_column_count(stmt_);
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_NULL: values.emplace_back(nullptr); break;
        case SQLITE_INTEGER: values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt_, i))); break;
        case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt_, i)); break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          values.emplace_back(std::string(text ? text : "", sqlite3_column_bytes(stmt_, i)));
        }
      }
    }
    return values;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Creates the file with mode 0640 when it does not exist, so that neither SQLite's
// default mode nor a lax umask decides who may read it. SQLite gives its journal
// files the mode of the database file.
void CreateRestricted(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw DatabaseError("cannot create " + file.string() + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0640);  // the umask may have taken group read away; keep exactly 0640
  ::close(fd);
}

// Opens `file`, then runs `settings` on it; the connection is closed again if either fails.
sqlite3* OpenConnection(const std::filesystem::path& file, int flags, const std::string& settings) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string text = "cannot open " + file.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    throw DatabaseError(text);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  char* error = nullptr;
  if (sqlite3_exec(db, settings.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = "cannot prepare " + file.string() + ": " + (error ? error : "");
    sqlite3_free(error);
    sqlite3_close_v2(db);
    throw DatabaseError(text);
  }
  return db;
}

void EachRow(sqlite3* db, std::string_view sql, const std::vector<DbValue>& params,
             const std::function<bool(const DbRow&)>& each) {
  Statement stmt(db, sql);
  stmt.Bind(params);
  std::shared_ptr<const std::vector<std::string>> columns;
  while (stmt.Step()) {
    if (!columns) columns = stmt.Columns();
    if (!each(DbRow(columns, stmt.Values()))) break;
  }
}

}  // namespace

DbRow::DbRow(std::shared_ptr<const std::vector<std::string>> columns, std::vector<DbValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

bool DbRow::Has(std::string_view column) const {
  for (const auto& name : *columns_)
    if (name.size() == column.size() && strncasecmp(name.data(), column.data(), column.size()) == 0) return true;
  return false;
}

const DbValue& DbRow::Value(std::string_view column) const {
  for (size_t i = 0; i < columns_->size(); ++i) {
    const auto& name = (*columns_)[i];
    if (name.size() == column.size() && strncasecmp(name.data(), column.data(), column.size()) == 0)
      return values_[i];
  }
  throw DatabaseError("no column " + std::string(column));
}

std::string DbRow::Text(std::string_view column) const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return {};
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
        else {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.17g", v);
          return buf;
        }
      },
      Value(column));
}

int64_t DbRow::Integer(std::string_view column) const {
  return std::visit(
      [](const auto& v) -> int64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return 0;
        else if constexpr (std::is_same_v<T, std::string>) return std::strtoll(v.c_str(), nullptr, 10);
        else return static_cast<int64_t>(v);
      },
      Value(column));
}

Database::Database(std::filesystem::path file, std::string schema)
    : file_(std::move(file)), schema_(std::move(schema)) {}

Database::~Database() { Close(); }

void Database::Open() {
  auto lock = Lock();
  Handle();
}

bool Database::IsOpen() const {
  std::lock_guard lock(mutex_);
  return db_ != nullptr;
}

void Database::Close() {
  std::lock_guard lock(mutex_);
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3* Database::Handle() {
  if (db_) return db_;
  CreateRestricted(file_);
  // page_size only takes effect on a file without content, so it goes first.
  const std::string settings =
      "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
      "PRAGMA cache_size=10000; PRAGMA locking_mode=NORMAL; " +
      schema_;
  db_ = OpenConnection(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE, settings);
  return db_;
}

int64_t Database::Execute(std::string_view sql, const std::vector<DbValue>& params) {
  std::lock_guard lock(mutex_);
  sqlite3* db = Handle();
  Statement stmt(db, sql);
  stmt.Bind(params);
  while (stmt.Step()) {
  }
  return sqlite3_changes64(db);
}

DbRows Database::Query(std::string_view sql, const std::vector<DbValue>& params) {
  DbRows rows;
  QueryEach(sql, params, [&](const DbRow& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

void Database::QueryEach(std::string_view sql, const std::vector<DbValue>& params,
                         const std::function<bool(const DbRow&)>& each) {
  std::lock_guard lock(mutex_);
  EachRow(Handle(), sql, params, each);
}

DbReader::DbReader(const std::filesystem::path& file)
    : db_(OpenConnection(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
                         "PRAGMA cache_size=-" + std::to_string(kReaderCacheKiB) + "; PRAGMA query_only=1;")) {
  sqlite3_progress_handler(
      db_, kProgressSteps, [](void* self) { return static_cast<DbReader*>(self)->Progress(); }, this);
}

DbReader::~DbReader() { sqlite3_close_v2(db_); }

int DbReader::Progress() {
  if (interrupted_) return 1;
  if (!still_wanted_ || !*still_wanted_) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_wanted_check_) return 0;
  next_wanted_check_ = now + kWantedCheck;
  return (*still_wanted_)() ? 0 : 1;
}

void DbReader::QueryEach(std::string_view sql, const std::vector<DbValue>& params,
                         const std::function<bool(const DbRow&)>& each, const std::function<bool()>& still_wanted) {
  if (interrupted_) throw DatabaseError("interrupted");
  still_wanted_ = &still_wanted;
  next_wanted_check_ = std::chrono::steady_clock::now() + kWantedCheck;
  struct Done {
    const std::function<bool()>*& still_wanted;
    ~Done() { still_wanted = nullptr; }
  } done{still_wanted_};
  EachRow(db_, sql, params, each);
}

void DbReader::Interrupt() {
  interrupted_ = true;
  sqlite3_interrupt(db_);
}

}  // namespace pv
