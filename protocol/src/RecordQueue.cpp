/*
 * Keeps records within a byte budget and accounts for the ones it gives up, so that a reader
 * learns where the gaps are. Each entry carries the number of records lost before it, and
 * loss_at_end_ counts those lost after the last entry. Push moves that count into the new entry,
 * while Pop hands it out on its own once no entry is left.
 */
#include "pv/RecordQueue.h"

#include <utility>

namespace pv {

bool RecordQueue::Push(RecordText text) {
  const size_t cost = CostOf(*text);
  // A text larger than the whole budget is refused under either policy, so the loop below ends at
  // the latest with an empty queue.
  if (cost > max_bytes_ || (drop_ == Drop::kNewest && bytes_ + cost > max_bytes_)) {
    ++loss_at_end_;
    ++dropped_total_;
    return false;
  }
  while (bytes_ + cost > max_bytes_) DropOldest();
  items_.push_back(Entry{loss_at_end_, std::move(text)});
  loss_at_end_ = 0;
  bytes_ += cost;
  return true;
}

// With gaps of 0 and 2 on the first two entries, dropping the first leaves 3 on the second.
void RecordQueue::DropOldest() {
  const Entry oldest = std::move(items_.front());
  items_.pop_front();
  bytes_ -= CostOf(*oldest.text);
  ++dropped_total_;
  // The gap before the oldest and the oldest itself now lie before the next.
  const uint64_t lost = oldest.dropped_before + 1;
  if (items_.empty())
    loss_at_end_ += lost;
  else
    items_.front().dropped_before += lost;
}

void RecordQueue::DropAll() {
  while (!items_.empty()) DropOldest();
}

void RecordQueue::CountLost(uint64_t count) {
  dropped_total_ += count;
  if (items_.empty())
    loss_at_end_ += count;
  else
    items_.front().dropped_before += count;
}

std::optional<RecordQueue::Entry> RecordQueue::Pop() {
  if (!items_.empty()) {
    Entry entry = std::move(items_.front());
    items_.pop_front();
    bytes_ -= CostOf(*entry.text);
    return entry;
  }
  if (loss_at_end_ == 0) return std::nullopt;
  // The exchange zeroes the count, so a trailing loss is reported once, with a null text.
  return Entry{std::exchange(loss_at_end_, 0), nullptr};
}

Json LossRecord(const std::string& callback_id, uint64_t dropped, const std::string& where, TDateTime now) {
  Json data = Json::object();
  data["Type"] = "Error";
  data["DateTime"] = FormatDateTime(now);
  data["Date"] = FormatDate(now);
  data["Time"] = FormatLogTime(now);
  std::string kind = callback_id;
  for (char& c : kind)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  data["Message"] = std::to_string(dropped) + " " + kind + " records dropped: " + where;
  data["Dropped"] = dropped;
  Json record = Json::object();
  record["CallbackId"] = callback_id;
  record["DataClass"] = "RecordLoss";
  record["Event"] = "RecordsDropped";
  record["Data"] = std::move(data);
  return record;
}

}  // namespace pv
