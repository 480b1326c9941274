// The one worker-task pattern of the system: a queue is served by at most one
// short-lived thread that starts on demand, sleeps on a condition variable (it is
// woken by the next item, never polls), and ends after the task idle limit of
// empty time. An idle process therefore holds no worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace pv {

// Task idle limit in milliseconds of empty queue (one "empty poll" is about 1 ms).
// One setting per deliverable: every library compiles its own copy of this state.
int GetTaskMaxWaitFor();
// Values below 3000 are refused and leave the limit unchanged.
void SetTaskMaxWaitFor(int value);
// When true, a queue's storage is released whenever its worker ends.
bool GetActiveDataQueueMgr();
void SetActiveDataQueueMgr(bool value);

using SteadyClock = std::chrono::steady_clock;

// Threads that cannot be joined by the code that ends them (a worker that frees
// or stops its owner from its own body, a connection closed from one of its own
// callbacks) are handed over here before they can end. Each deliverable joins
// them when it is unloaded (and at process exit), so that none of its threads
// runs its code once it is gone; one that has marked its end is joined at the
// next hand-over already.
void AdoptThread(std::thread thread);
// The last step of a thread that may have been adopted.
void NoteThreadEnd();
// Joins every adopted thread, also those handed over meanwhile.
void JoinAdoptedThreads();

// What one step of a worker body found.
struct WorkerStep {
  bool worked = false;  // processed something: the body is called again at once
  // Idle: the body wants to be called again after this long at most (a partial
  // packet waiting for its time-out), even when nothing wakes the worker.
  SteadyClock::duration wake_after = SteadyClock::duration::max();
};

// Carries a task's body and running flag, one per started worker.
struct TTaskWorkerParam {
  std::function<WorkerStep()> APROC;
  bool Running = false;
};

// Serves one owner's work with at most one thread at a time.
class TaskWorker {
 public:
  struct Hooks {
    // The owner refuses new work (connection closed, bridge terminated): nothing starts.
    // Called under the worker's lock: it reads a flag and takes no lock.
    std::function<bool()> refuses;
    // The owner's own end condition, tested before every step.
    std::function<bool()> owner_ended;
    // Runs on the ending thread once the loop has ended, outside every lock of the
    // worker. A worker started meanwhile begins its body only after it, so a notice
    // and the next body never overlap; it must not wait for the next worker.
    std::function<void()> on_end;
    // A failure that escaped the body; the loop goes on with the next step.
    std::function<void(const std::string& message)> on_error;
  };

  TaskWorker(std::string name, std::function<WorkerStep()> body, Hooks hooks = {});
  ~TaskWorker();
  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  // Asks for the body to run: starts a worker when none runs, otherwise wakes it.
  // Returns false when the owner refuses work.
  bool Wake();
  // Ends the worker and waits for its thread and a running end hook, unless called
  // from them (the worker's own thread is then adopted). After Stop, Wake starts
  // nothing until Restart.
  void Stop();
  // Allows Wake again after Stop.
  void Restart();
  bool Running() const;
  const std::string& Name() const { return name_; }
  // True on the worker's own thread.
  bool OnWorkerThread() const;

 private:
  // Shared with the worker thread, so that an owner freed from inside its own body
  // (or end hook) leaves the thread nothing dangling to touch on its way out.
  struct State;
  // `previous` is the thread of the worker before, joined once its end hook is over.
  static void Loop(const std::shared_ptr<State>& state, std::thread previous);
  static void RunEndHook(State& state);

  const std::string name_;
  const std::shared_ptr<State> state_;
};

// A multi-producer queue of items served by one TaskWorker; items are handled in
// order, back to back, on the worker thread. The storage is made on first use; with
// ActiveDataQueueMgr it lives only as long as its worker.
template <typename T>
class TaskQueue {
 public:
  using Handler = std::function<void(T&)>;

  TaskQueue(std::string name, Handler handler, TaskWorker::Hooks hooks = {})
      : handler_(std::move(handler)),
        worker_(std::move(name), [this] { return Step(); }, WithRelease(std::move(hooks))) {}
  ~TaskQueue() { worker_.Stop(); }

  // Queues the item and wakes the worker. Returns false when the owner refuses
  // work or the worker is stopped; the item stays queued and is served by the next
  // Push or Restart that finds the owner taking work.
  bool Push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (!items_) items_ = std::make_unique<std::deque<T>>();
      items_->push_back(std::move(item));
    }
    return worker_.Wake();
  }
  size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_ ? items_->size() : 0;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    if (items_) items_->clear();
  }
  // Allows work again after the worker's Stop and serves what was queued meanwhile.
  void Restart() {
    worker_.Restart();
    if (Size() > 0) worker_.Wake();
  }
  // Whether the queue's storage exists (made on first use, dropped when idle while
  // ActiveDataQueueMgr is on).
  bool HasStorage() const {
    std::lock_guard lock(mutex_);
    return items_ != nullptr;
  }
  TaskWorker& Worker() { return worker_; }

 private:
  WorkerStep Step() {
    T item;
    {
      std::lock_guard lock(mutex_);
      if (!items_ || items_->empty()) return {};
      item = std::move(items_->front());
      items_->pop_front();
    }
    handler_(item);
    return {.worked = true};
  }
  TaskWorker::Hooks WithRelease(TaskWorker::Hooks hooks) {
    auto user_end = std::move(hooks.on_end);
    hooks.on_end = [this, user_end] {
      if (GetActiveDataQueueMgr()) {
        // Under the queue's lock: a producer either appended first (the queue is not
        // empty and stays) or finds no storage and makes a new one.
        std::lock_guard lock(mutex_);
        if (items_ && items_->empty()) items_.reset();
      }
      if (user_end) user_end();
    };
    return hooks;
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::unique_ptr<std::deque<T>> items_;
  TaskWorker worker_;  // last: its thread stops before the queue goes
};

}  // namespace pv
