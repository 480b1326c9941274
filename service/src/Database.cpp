#include "Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <strings.h>

#include "pv/OwnFiles.h"

namespace pv {
namespace {

constexpr int kBusyTimeoutMs = 10000;
// A checkpoint waits this long for readers; when they stay, the journal grows
// instead and is cut back later.
constexpr int kCheckpointWaitMs = 1000;
constexpr int kReaderCacheKiB = 1024;
constexpr int kProgressSteps = 1000;  // virtual machine steps between checks for an interrupt
constexpr int kShrinkStepPages = 64;  // pages moved per step, so that the journal stays small
// A database file reached through a symbolic link is refused (SQLite opens its
// journal files without following links itself).
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOFOLLOW;

[[noreturn]] void Fail(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db ? sqlite3_errmsg(db) : "out of memory";
  throw DatabaseError(text, db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
}

// The faults that say the file itself is damaged, not the disk, a lock or a
// permission.
bool IsDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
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

// The file's path for SQLITE_OPEN_NOFOLLOW, which refuses a link anywhere in
// it: the links among its folders (a data folder below a linked /var/run, say)
// are resolved first, so that only a link in the file's own place is refused.
std::filesystem::path ResolvedFolder(const std::filesystem::path& file) {
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec).parent_path(), ec);
  return ec ? file : folder / file.filename();
}

// Runs `sql` (statements separated by ';'); throws with `what` and the engine's text.
void Exec(sqlite3* db, const std::string& sql, std::string_view what) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return;
  std::string text = std::string(what) + ": " + (error ? error : sqlite3_errmsg(db));
  sqlite3_free(error);
  throw DatabaseError(text, sqlite3_extended_errcode(db));
}

// Opens `file`, then runs `settings` on it; the connection is closed again if either fails.
sqlite3* OpenConnection(const std::filesystem::path& file, int flags, const std::string& settings) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string text = "cannot open " + file.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    const int code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
    sqlite3_close_v2(db);
    throw DatabaseError(text, code);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  try {
    Exec(db, settings, "cannot prepare " + file.string());
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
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

std::vector<std::string> Column(sqlite3* db, std::string_view sql, const std::vector<DbValue>& params = {}) {
  std::vector<std::string> values;
  EachRow(db, sql, params, [&](const DbRow& row) {
    values.push_back(row.Text(row.Columns().front()));
    return true;
  });
  return values;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first table of the file that lacks a column the schema gives it, as a
// fault text; tables the file does not hold yet are made by the schema. The
// schema is learnt by running it on an empty database in memory.
std::optional<std::string> MissingColumn(sqlite3* db, const std::string& schema) {
  sqlite3* model = OpenConnection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, schema);
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{model};
  for (const std::string& table : Column(model, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    const auto held = Column(db, "SELECT name FROM pragma_table_info(?1)", {table});
    if (held.empty()) continue;
    std::set<std::string> have;
    for (const auto& name : held) have.insert(Lower(name));
    for (const std::string& column : Column(model, "SELECT name FROM pragma_table_info(?1)", {table}))
      if (!have.count(Lower(column))) return "table " + table + " has no column " + column;
  }
  return std::nullopt;
}

// Reads the file without changing it: what makes it unusable with `schema`,
// nullopt when nothing does. A fault that is not the file's (a lock, the disk,
// a permission) is thrown.
std::optional<std::string> FindFault(sqlite3* db, const std::string& schema) {
  try {
    const auto verdict = Column(db, "PRAGMA quick_check(1)");
    if (verdict.empty() || verdict.front() != "ok")
      return "quick check: " + (verdict.empty() ? std::string("no verdict") : verdict.front());
    return MissingColumn(db, schema);
  } catch (const DatabaseError& e) {
    if (IsDamage(e.Code())) return e.what();
    throw;
  }
}

// The local time as "yyyymmdd-hhnnss", for the names of kept files.
std::string FileStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// The checkpoints of one operation. Starting the journal over waits for the
// readers of older states a short while only; once one of them stays, the
// operation's later checkpoints do not wait for it again, and the journal
// grows instead, to be cut back at a later checkpoint.
class Checkpoints {
 public:
  explicit Checkpoints(sqlite3* db) : db_(db) {}
  void Run(int mode) {
    sqlite3_busy_timeout(db_, blocked_ ? 0 : kCheckpointWaitMs);
    blocked_ = sqlite3_wal_checkpoint_v2(db_, nullptr, mode, nullptr, nullptr) == SQLITE_BUSY;
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }

 private:
  sqlite3* db_;
  bool blocked_ = false;
};

int64_t Integer(sqlite3* db, std::string_view sql) {
  int64_t value = 0;
  EachRow(db, sql, {}, [&](const DbRow& row) {
    value = row.Integer(row.Columns().front());
    return false;
  });
  return value;
}

int64_t Changes(sqlite3* db, std::string_view sql, const std::vector<DbValue>& params) {
  Statement stmt(db, sql);
  stmt.Bind(params);
  while (stmt.Step()) {
  }
  return sqlite3_changes64(db);
}

}  // namespace

bool DatabaseError::DiskFull() const { return (code_ & 0xff) == SQLITE_FULL; }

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

Database::Database(std::filesystem::path file, std::string schema, DatabaseSettings settings)
    : file_(std::move(file)), schema_(std::move(schema)), settings_(settings) {}

Database::~Database() { Close(); }

template <typename Body>
auto Database::Run(Body&& body) {
  std::lock_guard lock(mutex_);
  try {
    return body(Handle());
  } catch (const DatabaseError& e) {
    if (!db_ || !IsDamage(e.Code()) || settings_.unusable != DatabaseSettings::Unusable::kSetAside) throw;
    // Damage found while the file is in use: the next statement goes to a new file.
    try {
      SetAside(e.what());
      Handle();
    } catch (...) {
      // The failure of the statement is the one to report; the next one opens again.
    }
    throw;
  }
}

void Database::Open() {
  Run([](sqlite3*) { return 0; });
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

void Database::OnSetAside(std::function<void(const std::string& report)> report) {
  std::lock_guard lock(mutex_);
  on_set_aside_ = std::move(report);
}

sqlite3* Database::Handle() {
  if (db_) return db_;
  db_ = OpenChecked();
  KeepReserve();
  if (!set_aside_report_.empty()) {
    const std::string report = std::move(set_aside_report_);
    set_aside_report_.clear();
    if (on_set_aside_) {
      try {
        on_set_aside_(report);
      } catch (...) {
        // The new file is in use whether or not the report got through.
      }
    }
  }
  return db_;
}

// Nothing is written before the file has been found usable, so that a file
// that is refused stays exactly as it was.
sqlite3* Database::OpenChecked() {
  CreateRestricted(file_);
  sqlite3* db = OpenConnection(ResolvedFolder(file_), kOpenFlags, "");
  // Closing would fold a journal left by another connection into the file.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::optional<std::string> fault;
  try {
    fault = FindFault(db, schema_);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  if (fault) {
    sqlite3_close_v2(db);
    if (settings_.unusable == DatabaseSettings::Unusable::kRefuse)
      throw DatabaseError(file_.string() + " cannot be used (" + *fault + "); the file is left as it is", SQLITE_CORRUPT);
    SetAside(*fault);
    CreateRestricted(file_);
    db = OpenConnection(ResolvedFolder(file_), kOpenFlags, "");
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  // page_size and auto_vacuum take effect only on a file without content, so they go first.
  std::string settings = "PRAGMA page_size=8192; ";
  if (settings_.shrinkable) settings += "PRAGMA auto_vacuum=INCREMENTAL; ";
  settings += "PRAGMA journal_mode=WAL; PRAGMA synchronous=" + std::string(settings_.durable_commits ? "FULL" : "NORMAL") +
              "; PRAGMA journal_size_limit=" + std::to_string(settings_.journal_limit) +
              "; PRAGMA wal_autocheckpoint=" + std::to_string(settings_.checkpoint_pages) +
              "; PRAGMA cache_size=-" + std::to_string(settings_.cache_kib) + "; PRAGMA locking_mode=NORMAL; " + schema_;
  try {
    Exec(db, settings, "cannot prepare " + file_.string());
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  return db;
}

// Renames the file with its journal files; the report waits for the new file.
void Database::SetAside(const std::string& fault) {
  if (db_) {
    // Kept as it is: its journal goes with it, not into it.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  const std::string stamped = file_.string() + ".damaged-" + FileStamp();
  std::string kept = stamped;
  for (int n = 2; std::filesystem::exists(kept); ++n) kept = stamped + "-" + std::to_string(n);
  std::error_code ec;
  std::filesystem::rename(file_, kept, ec);
  if (ec) throw DatabaseError("cannot set " + file_.string() + " aside (" + fault + "): " + ec.message());
  for (const char* journal : {"-wal", "-shm"}) {
    const std::filesystem::path from = file_.string() + journal;
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, kept + journal, ec);
  }
  set_aside_report_ = file_.filename().string() + " could not be used (" + fault + "): kept as " +
                      std::filesystem::path(kept).filename().string() + ", a new one begun";
  DropOldSetAside();
}

// Each file set aside may be as large as the file was allowed to grow: only the
// newest few are kept, with their journals. Their names tell their order:
// "<file>.damaged-<yyyymmdd-hhnnss>", then "-2", "-3", ... within one second.
void Database::DropOldSetAside() {
  const std::string prefix = file_.filename().string() + ".damaged-";
  constexpr size_t kStamp = 15;  // yyyymmdd-hhnnss
  struct Kept {
    std::string stamp;
    unsigned long n;
    std::filesystem::path file;
  };
  std::vector<Kept> kept;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    unsigned long n = 1;
    if (rest.size() > kStamp) {
      const std::string count = rest.substr(kStamp + 1);
      if (rest[kStamp] != '-' || count.empty() || count.size() > 9 ||
          count.find_first_not_of("0123456789") != std::string::npos)
        continue;  // a journal, or not a name this gives
      n = std::stoul(count);
    } else if (rest.size() < kStamp) {
      continue;
    }
    kept.push_back({rest.substr(0, kStamp), n, entry.path()});
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.n > b.n;
  });
  for (size_t i = static_cast<size_t>(std::max(settings_.kept_set_aside, 1)); i < kept.size(); ++i)
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(kept[i].file.string() + suffix, ec);
}

void Database::KeepReserve() {
  if (settings_.reserve_bytes <= 0) return;
  const std::string path = file_.string() + "-reserve";
  const int fd = OpenOwnFile(path, O_RDWR | O_CREAT, 0640);
  if (fd < 0) return;
  struct stat st {};
  const bool held = ::fstat(fd, &st) == 0 && st.st_size >= settings_.reserve_bytes &&
                    static_cast<int64_t>(st.st_blocks) * 512 >= settings_.reserve_bytes;
  // Without room the reserve is not kept half made: it is made again after the next Shrink.
  if (!held && ::posix_fallocate(fd, 0, settings_.reserve_bytes) != 0) ::unlink(path.c_str());
  ::close(fd);
}

int64_t Database::Execute(std::string_view sql, const std::vector<DbValue>& params) {
  return Run([&](sqlite3* db) { return Changes(db, sql, params); });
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
  Run([&](sqlite3* db) {
    EachRow(db, sql, params, each);
    return 0;
  });
}

int64_t Database::DeleteRows(std::string_view table, std::string_view where, const std::vector<DbValue>& params) {
  return Run([&](sqlite3* db) {
    const std::string from = "FROM " + std::string(table) + (where.empty() ? "" : " WHERE " + std::string(where));
    int64_t deleted = 0;
    try {
      deleted = Changes(db, "DELETE " + from, params);
    } catch (const DatabaseError& e) {
      if (!e.DiskFull()) throw;
      ::unlink((file_.string() + "-reserve").c_str());
      Checkpoints checkpoints(db);
      const std::string step = "DELETE FROM " + std::string(table) + " WHERE rowid IN (SELECT rowid " + from +
                               " ORDER BY rowid LIMIT " + std::to_string(kDeleteStep) + ")";
      for (;;) {
        int64_t n = 0;
        try {
          n = Changes(db, step, params);
        } catch (const DatabaseError& failure) {
          if (deleted == 0) throw;
          throw DatabaseError(std::string(failure.what()) + " (" + std::to_string(deleted) +
                                  " rows were deleted before)", failure.Code());
        }
        if (n == 0) break;
        deleted += n;
        checkpoints.Run(SQLITE_CHECKPOINT_RESTART);
      }
    }
    // The rows are gone whatever the shrinking meets.
    try {
      ShrinkOpen(db);
    } catch (const DatabaseError&) {
    }
    return deleted;
  });
}

void Database::Shrink() {
  Run([&](sqlite3* db) {
    ShrinkOpen(db);
    return 0;
  });
}

void Database::ShrinkOpen(sqlite3* db) {
  Checkpoints checkpoints(db);
  if (Integer(db, "PRAGMA auto_vacuum") == 2) {
    // A few pages at a time, the journal started over in between, so that this
    // also works on a disk with little room.
    for (int64_t free = Integer(db, "PRAGMA freelist_count"); free > 0;) {
      Exec(db, "PRAGMA incremental_vacuum(" + std::to_string(kShrinkStepPages) + ")", "shrink");
      checkpoints.Run(SQLITE_CHECKPOINT_RESTART);
      const int64_t left = Integer(db, "PRAGMA freelist_count");
      if (left >= free) break;
      free = left;
    }
  }
  checkpoints.Run(SQLITE_CHECKPOINT_TRUNCATE);
  KeepReserve();
}

int64_t Database::ContentBytes() {
  return Run([](sqlite3* db) {
    return (Integer(db, "PRAGMA page_count") - Integer(db, "PRAGMA freelist_count")) * Integer(db, "PRAGMA page_size");
  });
}

DbReader::DbReader(const std::filesystem::path& file)
    : db_(OpenConnection(ResolvedFolder(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOFOLLOW,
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
