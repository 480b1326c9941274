#include "LogBounds.h"

#include "Database.h"

namespace pv {

void LogBound::Stored(Database& log, size_t bytes) {
  auto lock = log.Lock();
  unchecked_ += static_cast<int64_t>(bytes);
  if (unchecked_ < kCheckEvery) return;
  unchecked_ = 0;
  if (log.ContentBytes() <= max_bytes_) return;
  // A step at a time, each its own commit, so that the journal holds a step's
  // pages and not a quarter of the log's.
  const int64_t target = max_bytes_ / 4 * 3;
  while (log.ContentBytes() > target) {
    const int64_t deleted = log.Execute(
        "DELETE FROM Log WHERE rowid IN (SELECT rowid FROM Log ORDER BY rowid LIMIT " +
        std::to_string(Database::kDeleteStep) + ")");
    if (deleted == 0) return;  // what is left is no row's: nothing more to drop
  }
}

}  // namespace pv
