// What one network client has not taken yet of the port-to-network stream, and
// what it lost of it until that is logged.
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <utility>

#include "pv/SVCInterfaces.h"

namespace pv {

// One item of the port-to-network stream as one client takes it.
struct TStreamItem {
  enum class Kind : uint8_t { Data, Setting, Mark };
  Kind kind = Kind::Data;
  // Data: framed for the client. Setting: a RealCom SET command, which travels
  // among the data so that the device applies it after the bytes written before it.
  TBytes bytes;
  bool opened = false;  // Mark: the application opened (true) or closed the port here
};

// The items one client refused, kept in order for it alone and offered again
// before anything newer: a full client delays nobody but itself.
//
// At most kLimit bytes are kept. Data is kept only where it fits below the last
// kControlReserve bytes; marks and settings (kControlCost each) may use those
// too, so that a client that loses data still learns of the sessions. Once data
// did not fit, no newer data is kept until the backlog has emptied: the client's
// stream has one gap, not many. Storage is given back whenever it empties.
//
// Used only by whoever serves the direction (the task or the main loop's turn);
// Bytes() and LostPending() may be read on any thread.
class TClientBacklog {
 public:
  static constexpr size_t kLimit = 256u << 10;
  static constexpr size_t kControlCost = ::pv::kControlCost;
  static constexpr size_t kControlReserve = 4u << 10;

  size_t Bytes() const { return bytes_.load(); }
  bool Empty() const { return items_.empty(); }
  // Whether data of `n` bytes would be kept.
  bool HasRoomFor(size_t n) const { return !overflowed_ && bytes_.load() + n <= kLimit - kControlReserve; }
  // Keeps `item` behind the others; false (and `item` untouched) when it finds no room.
  bool Keep(TStreamItem&& item);
  // Hands the items to `take` in order for as long as it takes them; true once
  // none is left.
  template <typename Take>
  bool Offer(Take&& take) {
    while (!items_.empty()) {
      if (!take(std::as_const(items_.front()))) return false;
      PopFront();
    }
    return true;
  }
  // Empties the backlog, handing each item to `dropped` in order.
  template <typename Dropped>
  void Clear(Dropped&& dropped) {
    while (!items_.empty()) {
      TStreamItem item = TakeFront();
      dropped(item);
    }
  }

  // Data the client lost. A log record carries the count, one a second at most
  // and never later than a second after a loss.
  struct LostReport {
    size_t bytes;
    const char* reason;  // a literal
  };
  void NoteLost(size_t bytes, const char* reason);  // `reason`: a literal
  // The count to log now (`force`: also within a second of the last record).
  std::optional<LostReport> TakeLost(SteadyClock::time_point now, bool force = false);
  // When the next record is due; nullopt while nothing waits to be logged.
  std::optional<SteadyClock::time_point> LostDue() const;
  bool LostPending() const { return lost_pending_.load(); }

 private:
  static size_t CostOf(const TStreamItem& item);
  void PopFront() { TakeFront(); }
  TStreamItem TakeFront();

  std::deque<TStreamItem> items_;
  std::atomic<size_t> bytes_{0};
  bool overflowed_ = false;  // data did not fit since the backlog was last empty
  size_t lost_bytes_ = 0;
  const char* lost_reason_ = "";
  SteadyClock::time_point lost_logged_at_{};
  std::atomic<bool> lost_pending_{false};
};

}  // namespace pv
