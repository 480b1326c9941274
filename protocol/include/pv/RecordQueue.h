// A queue of record texts bounded in bytes, for producers that must never wait:
// a text that does not fit either makes room by dropping the oldest texts or is
// dropped itself, as the queue's owner chose. Every drop is counted at the place
// where it happened, so the reader learns of each gap in order, with the text
// that follows it, and no loss goes unreported. The texts are shared, never
// copied: one record may wait in many queues at the cost of one.
//
// Not synchronised: the owner holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "pv/Base.h"
#include "pv/JSONFunc.h"

namespace pv {

using RecordText = std::shared_ptr<const std::string>;

class RecordQueue {
 public:
  enum class Drop {
    kOldest,  // the present matters most: a live view, the latest states
    kNewest,  // the beginning of a burst matters most: a history
  };
  // What the reader takes: the number of texts dropped just before this place,
  // and the text there (null when only a loss at the queue's end is left).
  struct Entry {
    uint64_t dropped_before = 0;
    RecordText text;
  };
  // What a waiting text costs besides its characters (its share of the queue's
  // own storage and of the shared text's bookkeeping).
  static constexpr size_t kEntryCost = 64;

  RecordQueue(size_t max_bytes, Drop drop) : max_bytes_(max_bytes), drop_(drop) {}

  // Queues the text, or drops what the policy says (a text larger than the
  // whole bound is always dropped itself). False when this text was dropped.
  bool Push(RecordText text);
  // Drops every waiting text; the reader learns of them as one loss.
  void DropAll();
  // Counts `count` texts that the reader took but could not hand on: they join
  // the gap before the next waiting text.
  void CountLost(uint64_t count);
  std::optional<Entry> Pop();
  // Nothing to take: no text and no loss left to report.
  bool Empty() const { return items_.empty() && loss_at_end_ == 0; }
  size_t Bytes() const { return bytes_; }
  size_t MaxBytes() const { return max_bytes_; }
  uint64_t DroppedTotal() const { return dropped_total_; }
  static size_t CostOf(const std::string& text) { return text.size() + kEntryCost; }

 private:
  void DropOldest();

  const size_t max_bytes_;
  const Drop drop_;
  std::deque<Entry> items_;
  size_t bytes_ = 0;
  uint64_t loss_at_end_ = 0;  // dropped after the last text that waits
  uint64_t dropped_total_ = 0;
};

// The record that reports `dropped` lost records of one kind (`callback_id`:
// "Monitoring", "Trap" or "Log") in the place of the gap:
//   {"CallbackId": kind, "DataClass": "RecordLoss", "Event": "RecordsDropped",
//    "Data": {"Type": "Error", "DateTime", "Date", "Time", "Message", "Dropped": n}}
// with `where` (what dropped them) in the message.
Json LossRecord(const std::string& callback_id, uint64_t dropped, const std::string& where, TDateTime now);

}  // namespace pv
