/*
 * Queues stream items first in, first out and keeps their summed cost in bytes_, which Keep raises
 * and TakeFront lowers by the same CostOf. Lost bytes are counted apart from the queue: NoteLost
 * adds them up, and TakeLost hands out the sum at most once a second unless forced.
 */
#include "pv/ClientBacklog.h"

namespace pv {

size_t TClientBacklog::CostOf(const TStreamItem& item) {
  return item.kind == TStreamItem::Kind::Data ? item.bytes.size() : kControlCost;
}

// On false the item has not been moved from, so the caller still owns its bytes. A refused data
// item also sets overflowed_, which stays set until TakeFront empties the queue.
bool TClientBacklog::Keep(TStreamItem&& item) {
  const size_t cost = CostOf(item);
  if (item.kind == TStreamItem::Kind::Data) {
    if (!HasRoomFor(cost)) {
      overflowed_ = true;
      return false;
    }
  } else if (bytes_.load() + cost > kLimit) {
    return false;
  }
  items_.push_back(std::move(item));
  bytes_ += cost;
  return true;
}

TStreamItem TClientBacklog::TakeFront() {
  // Needs a non-empty queue. The cost is taken before the move, which would empty the bytes it is
  // computed from.
  bytes_ -= CostOf(items_.front());
  TStreamItem item = std::move(items_.front());
  items_.pop_front();
  // A stall can leave blocks for the whole bound behind: they go with the last item.
  if (items_.empty()) {
    std::deque<TStreamItem>().swap(items_);
    overflowed_ = false;
  }
  return item;
}

void TClientBacklog::NoteLost(size_t bytes, const char* reason) {
  lost_bytes_ += bytes;
  lost_reason_ = reason;
  lost_pending_ = lost_bytes_ > 0;
}

std::optional<TClientBacklog::LostReport> TClientBacklog::TakeLost(SteadyClock::time_point now, bool force) {
  const auto due = LostDue();
  if (!due || (!force && now < *due)) return std::nullopt;
  LostReport report{lost_bytes_, lost_reason_};
  lost_bytes_ = 0;
  lost_reason_ = "";
  lost_logged_at_ = now;
  lost_pending_ = false;
  return report;
}

std::optional<SteadyClock::time_point> TClientBacklog::LostDue() const {
  if (lost_bytes_ == 0) return std::nullopt;
  return lost_logged_at_ + std::chrono::seconds(1);
}

}  // namespace pv
