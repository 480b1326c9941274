// A queue of byte chunks with a count of the bytes it holds.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace pv::portlink {

using Bytes = std::vector<uint8_t>;

class ChunkQueue {
 public:
  void Push(Bytes chunk);
  std::optional<Bytes> Pop();
  void Clear();
  // Gives the storage back when nothing is queued (an idle queue's memory lives
  // only as long as its task while ActiveDataQueueMgr is on).
  void ReleaseIfEmpty();
  size_t ByteCount() const;
  bool Empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Bytes> chunks_;
  size_t bytes_ = 0;
};

}  // namespace pv::portlink
