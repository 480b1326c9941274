// How much the log keeps. Beside its three calendar days (the log worker's
// retention), its rows take at most a number of bytes: a flood of records
// cannot fill the disk, and the oldest records go first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pv {

class Database;

inline constexpr int64_t kLogMaxBytes = int64_t{64} << 20;

// Told of every record stored, it measures the rows once per kCheckEvery bytes
// of records; when they take more than the bound, the oldest are deleted (in
// the order they were stored) until they take three quarters of it. Their
// pages hold the next records, so the file stays near the bound.
class LogBound {
 public:
  explicit LogBound(int64_t max_bytes) : max_bytes_(max_bytes) {}
  // After a record of `bytes` was stored in `log`; throws DatabaseError.
  void Stored(Database& log, size_t bytes);
  // Measuring costs about a tenth of storing a record: not at every one.
  static constexpr int64_t kCheckEvery = 64 * 1024;

 private:
  const int64_t max_bytes_;
  int64_t unchecked_ = kCheckEvery;  // bytes stored since the last measure (under the log's lock); the first measures
};

}  // namespace pv
