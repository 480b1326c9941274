#include "RecordDelivery.h"

#include <utility>

namespace pv::portdeck {

RecordDelivery::RecordDelivery(std::string name, size_t max_queued)
    : max_queued_(max_queued), queue_(std::move(name), [this](std::string& record) { Deliver(record); }) {}

RecordDelivery::~RecordDelivery() { queue_.Worker().Stop(); }

void RecordDelivery::SetCallback(PortdeckRecordFn function, void* context) {
  std::unique_lock lock(mutex_);
  function_ = function;
  context_ = context;
  const uint64_t generation = ++generation_;
  if (queue_.Worker().OnWorkerThread()) return;  // the running call is the caller itself
  changed_.wait(lock, [&] { return !in_call_ || call_generation_ >= generation; });
}

bool RecordDelivery::Add(std::string record) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    if (pending_ >= max_queued_) {
      dropped_.fetch_add(1);
      return false;
    }
    ++pending_;
  }
  queue_.Push(std::move(record));
  return true;
}

void RecordDelivery::Accept(bool on) {
  std::lock_guard lock(mutex_);
  accepting_ = on;
  if (on) cut_ = false;
}

void RecordDelivery::Drain() {
  std::unique_lock lock(mutex_);
  if (queue_.Worker().OnWorkerThread()) {
    cut_ = true;
    return;
  }
  changed_.wait(lock, [&] { return pending_ == 0 && !in_call_; });
}

void RecordDelivery::Deliver(std::string& record) {
  std::unique_lock lock(mutex_);
  const PortdeckRecordFn function = cut_ ? nullptr : function_;
  void* const context = context_;
  if (function) {
    in_call_ = true;
    call_generation_ = generation_;
    lock.unlock();
    try {
      function(context, record.c_str());
    } catch (...) {
      // A failing front-end callback loses its own record only.
    }
    lock.lock();
    in_call_ = false;
  }
  --pending_;
  changed_.notify_all();
}

}  // namespace pv::portdeck
