#include "RecordDelivery.h"

#include <chrono>
#include <memory>
#include <utility>

namespace pv::portdeck {
namespace {

// Record callbacks running on this thread (a callback may run a nested one
// only through its own calls). Trivially destructible: it does not pin the library.
thread_local int t_callbacks_running = 0;

constexpr const char* kLossCause = "the library's queue was full or DisconnectHost discarded them";

}  // namespace

RecordDelivery::RecordDelivery(std::string kind, size_t max_bytes)
    : kind_(std::move(kind)),
      queue_(max_bytes, RecordQueue::Drop::kOldest),
      worker_(kind_, [this] { return Step(); }) {}

RecordDelivery::~RecordDelivery() { worker_.Stop(); }

bool RecordDelivery::OnCallbackThread() { return t_callbacks_running > 0; }

void RecordDelivery::SetCallback(PortdeckRecordFn function, void* context) {
  std::unique_lock lock(mutex_);
  function_ = function;
  context_ = context;
  const uint64_t generation = ++generation_;
  if (OnCallbackThread()) return;
  changed_.wait(lock, [&] { return !in_call_ || call_generation_ >= generation; });
}

void RecordDelivery::Add(std::string record) {
  {
    std::lock_guard lock(mutex_);
    queue_.Push(std::make_shared<const std::string>(std::move(record)));
  }
  worker_.Wake();
}

void RecordDelivery::Start() {
  {
    std::lock_guard lock(mutex_);
    delivering_ = true;
    if (queue_.Empty()) return;
  }
  worker_.Wake();
}

void RecordDelivery::Stop() {
  std::unique_lock lock(mutex_);
  delivering_ = false;
  queue_.DropAll();
  if (OnCallbackThread()) return;
  changed_.wait(lock, [&] { return !in_call_; });
}

uint64_t RecordDelivery::Dropped() {
  std::lock_guard lock(mutex_);
  return queue_.DroppedTotal();
}

WorkerStep RecordDelivery::Step() {
  std::unique_lock lock(mutex_);
  if (!delivering_) return {};
  std::optional<RecordQueue::Entry> entry = queue_.Pop();
  if (!entry) return {};
  if (entry->dropped_before > 0) {
    const Json loss = LossRecord(kind_, entry->dropped_before, kLossCause, std::chrono::system_clock::now());
    Call(lock, loss.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Taken but stopped before its turn: counted with what Stop discarded.
  if (entry->text && !Call(lock, *entry->text)) queue_.CountLost(1);
  return {.worked = true};
}

bool RecordDelivery::Call(std::unique_lock<std::mutex>& lock, const std::string& text) {
  if (!delivering_) return false;
  if (!function_) return true;  // delivery switched off: taken and dropped
  const PortdeckRecordFn function = function_;
  void* const context = context_;
  in_call_ = true;
  call_generation_ = generation_;
  lock.unlock();
  ++t_callbacks_running;
  try {
    function(context, text.c_str());
  } catch (...) {
    // A failing front-end callback loses its own record only.
  }
  --t_callbacks_running;
  lock.lock();
  in_call_ = false;
  changed_.notify_all();
  return true;
}

}  // namespace pv::portdeck
