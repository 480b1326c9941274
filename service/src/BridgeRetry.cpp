#include "BridgeRetry.h"

namespace pv {

BridgeRetry::BridgeRetry(std::chrono::milliseconds interval, std::function<bool()> round)
    : interval_(interval), round_(std::move(round)) {}

BridgeRetry::~BridgeRetry() { Stop(); }

void BridgeRetry::Wake() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  woken_ = true;
  if (running_) return;
  // A thread that ended has only its return left.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([this] { Run(); });
}

void BridgeRetry::Stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  stop_cv_.notify_all();
  std::thread thread = std::move(thread_);
  lock.unlock();
  if (thread.joinable()) thread.join();
}

void BridgeRetry::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_cv_.wait_for(lock, interval_, [this] { return stopped_; })) break;
    woken_ = false;
    lock.unlock();
    bool left = true;
    try {
      left = round_();
    } catch (...) {
      // The next round tries again.
    }
    lock.lock();
    // A bridge that failed while this round ran woke it: one more round.
    if (!left && !woken_) break;
  }
  running_ = false;
}

}  // namespace pv
