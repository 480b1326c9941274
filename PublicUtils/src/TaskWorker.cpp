#include "pv/TaskWorker.h"

#include <atomic>
#include <exception>

namespace pv {
namespace {
constexpr int kMinTaskMaxWaitFor = 3000;
std::atomic<int> g_task_max_wait_for{kMinTaskMaxWaitFor};
std::atomic<bool> g_active_data_queue_mgr{false};
}  // namespace

int GetTaskMaxWaitFor() { return g_task_max_wait_for.load(); }
void SetTaskMaxWaitFor(int value) {
  if (value >= kMinTaskMaxWaitFor) g_task_max_wait_for.store(value);
}
bool GetActiveDataQueueMgr() { return g_active_data_queue_mgr.load(); }
void SetActiveDataQueueMgr(bool value) { g_active_data_queue_mgr.store(value); }

TaskWorker::TaskWorker(std::string name, std::function<WorkerStep()> body, Hooks hooks)
    : name_(std::move(name)), body_(std::move(body)), hooks_(std::move(hooks)) {}

TaskWorker::~TaskWorker() {
  Stop();
  // Destroyed from its own thread (the body freed its owner): nothing can join it.
  if (thread_.joinable()) thread_.detach();
}

bool TaskWorker::Wake() {
  std::thread previous;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || (hooks_.refuses && hooks_.refuses())) return false;
    if (running_) {
      wake_pending_ = true;
      wake_cv_.notify_one();
      return true;
    }
    // The flag is set before the thread exists, so that a racing producer finds it
    // and the worker never runs before the owner's reference to it is in place.
    running_ = true;
    wake_pending_ = true;
    previous = std::move(thread_);
    thread_ = std::thread([this] { Loop(); });
    thread_id_ = thread_.get_id();
  }
  JoinPrevious(previous);
  return true;
}

void TaskWorker::JoinPrevious(std::thread& previous) {
  // The previous worker has already left its loop; it only runs its end hook.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id())
      previous.detach();
    else
      previous.join();
  }
}

void TaskWorker::Stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) worker = std::move(thread_);
  }
  if (worker.joinable()) worker.join();
}

void TaskWorker::Restart() {
  std::lock_guard lock(mutex_);
  stopped_ = false;
}

bool TaskWorker::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool TaskWorker::OnWorkerThread() const {
  std::lock_guard lock(mutex_);
  return running_ && thread_id_ == std::this_thread::get_id();
}

void TaskWorker::Loop() {
  auto idle_since = SteadyClock::now();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      wake_pending_ = false;
      if (stopped_) break;
    }
    if (hooks_.owner_ended && hooks_.owner_ended()) break;
    WorkerStep step;
    try {
      step = body_();
    } catch (const std::exception& e) {
      if (hooks_.on_error) hooks_.on_error(e.what());
      step.worked = true;  // a failed item still counts as work: go on with the next
    } catch (...) {
      if (hooks_.on_error) hooks_.on_error("unknown error");
      step.worked = true;
    }
    if (step.worked) {
      idle_since = SteadyClock::now();
      continue;
    }
    const auto idle_end = idle_since + std::chrono::milliseconds(GetTaskMaxWaitFor());
    const auto step_end = step.wake_after == SteadyClock::duration::max()
                              ? SteadyClock::time_point::max()
                              : SteadyClock::now() + step.wake_after;
    std::unique_lock lock(mutex_);
    wake_cv_.wait_until(lock, std::min(idle_end, step_end), [this] { return wake_pending_ || stopped_; });
    if (stopped_) break;
    if (!wake_pending_ && SteadyClock::now() >= idle_end) {
      // Decided under the lock together with the flag, so that a producer either
      // woke this loop in time or finds no worker and starts a new one.
      running_ = false;
      lock.unlock();
      RunEndHook();
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  RunEndHook();
}

void TaskWorker::RunEndHook() {
  try {
    if (hooks_.on_end) hooks_.on_end();
  } catch (...) {
    // An end notice never fails its thread.
  }
}

}  // namespace pv
