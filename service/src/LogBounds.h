// How much the log keeps. Beside its three calendar days (the log worker's
// retention), its rows take at most a number of bytes: a flood of records
// cannot fill the disk, and the oldest records go first.
#pragma once

#include <cstdint>

namespace pv {

class Database;

inline constexpr int64_t kLogMaxBytes = int64_t{64} << 20;

// When the log's rows take more than `max_bytes`, deletes the oldest of them
// (in the order they were stored) until they take three quarters of it.
// Checked at every record, rows are deleted only once per quarter of the bound;
// their pages hold the next records, so the file stays near the bound.
void KeepLogWithin(Database& log, int64_t max_bytes);

}  // namespace pv
