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

namespace {
// Constant-initialised and never destroyed, so that it serves every static
// destructor of the deliverable, whatever their order.
struct AdoptedThread {
  std::thread thread;
  bool ended = false;
  AdoptedThread* next = nullptr;
};
constinit std::mutex g_adopted_mutex;
constinit AdoptedThread* g_adopted = nullptr;

// Takes the adopted threads that `pick` chooses off the list.
template <typename Pick>
AdoptedThread* TakeAdopted(Pick pick) {
  AdoptedThread* taken = nullptr;
  for (AdoptedThread** link = &g_adopted; *link;) {
    AdoptedThread* entry = *link;
    if (pick(*entry)) {
      *link = entry->next;
      entry->next = taken;
      taken = entry;
    } else {
      link = &entry->next;
    }
  }
  return taken;
}

void JoinAndFree(AdoptedThread* list) {
  while (list) {
    AdoptedThread* next = list->next;
    if (list->thread.joinable()) list->thread.join();
    delete list;
    list = next;
  }
}

// Unloading the deliverable (or ending the process) joins what is left.
struct JoinAdoptedAtUnload {
  ~JoinAdoptedAtUnload() { JoinAdoptedThreads(); }
} g_join_adopted_at_unload;
}  // namespace

void AdoptThread(std::thread thread) {
  if (!thread.joinable()) return;
  AdoptedThread* ended;
  {
    std::lock_guard lock(g_adopted_mutex);
    ended = TakeAdopted([](const AdoptedThread& t) { return t.ended; });
    g_adopted = new AdoptedThread{std::move(thread), false, g_adopted};
  }
  // Only their return is left: joined at once, so that the list stays short.
  JoinAndFree(ended);
}

void NoteThreadEnd() {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(g_adopted_mutex);
  for (AdoptedThread* t = g_adopted; t; t = t->next)
    if (t->thread.get_id() == self) t->ended = true;
}

void JoinAdoptedThreads() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    AdoptedThread* taken;
    {
      std::lock_guard lock(g_adopted_mutex);
      taken = TakeAdopted([&](const AdoptedThread& t) { return t.thread.get_id() != self; });
    }
    if (!taken) return;
    JoinAndFree(taken);
  }
}

struct TaskWorker::State {
  State(std::function<WorkerStep()> b, Hooks h) : body(std::move(b)), hooks(std::move(h)) {}
  const std::function<WorkerStep()> body;
  const Hooks hooks;
  std::mutex mutex;
  std::condition_variable wake_cv;
  std::thread thread;
  std::thread::id thread_id;
  bool running = false;
  bool wake_pending = false;
  bool stopped = false;
  bool destroyed = false;  // the owner is gone: no end hook may run any more
  // An ended worker's end hook is running (on `hook_thread`): the next worker waits
  // for it, so an end notice and the next body never overlap, and the owner is not
  // freed under it.
  bool hook_running = false;
  std::thread::id hook_thread;
  std::condition_variable hook_cv;

  // Waits until no end hook runs, unless the caller is that hook.
  void WaitForHook(std::unique_lock<std::mutex>& lock) {
    hook_cv.wait(lock, [this] { return !hook_running || hook_thread == std::this_thread::get_id(); });
  }
};

TaskWorker::TaskWorker(std::string name, std::function<WorkerStep()> body, Hooks hooks)
    : name_(std::move(name)), state_(std::make_shared<State>(std::move(body), std::move(hooks))) {}

TaskWorker::~TaskWorker() {
  std::thread worker, own;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->destroyed = true;
    state_->wake_cv.notify_all();
    state_->hook_cv.notify_all();
    if (state_->thread.joinable()) {
      // Freed from its own thread (the body freed its owner): it keeps the shared
      // state alive, leaves without touching the owner and is joined later.
      if (state_->thread.get_id() == std::this_thread::get_id())
        own = std::move(state_->thread);
      else
        worker = std::move(state_->thread);
    }
  }
  if (worker.joinable()) worker.join();
  AdoptThread(std::move(own));
  std::unique_lock lock(state_->mutex);
  state_->WaitForHook(lock);
}

bool TaskWorker::Wake() {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped || (state_->hooks.refuses && state_->hooks.refuses())) return false;
  if (state_->running) {
    state_->wake_pending = true;
    state_->wake_cv.notify_one();
    return true;
  }
  // The flag and the thread are set under the lock before the new thread can take
  // it, so a racing producer finds the worker and the worker never runs before the
  // owner's reference to it is in place.
  state_->running = true;
  state_->wake_pending = true;
  // The previous worker has left its loop; at most its end hook still runs (which
  // may be what wakes us). The new worker takes care of its thread.
  std::thread previous = std::move(state_->thread);
  state_->thread = std::thread([state = state_, previous = std::move(previous)]() mutable {
    Loop(state, std::move(previous));
    state.reset();
    NoteThreadEnd();
  });
  state_->thread_id = state_->thread.get_id();
  return true;
}

void TaskWorker::Stop() {
  std::thread worker, own;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->wake_cv.notify_all();
    state_->hook_cv.notify_all();
    if (state_->thread.joinable())
      (state_->thread.get_id() == std::this_thread::get_id() ? own : worker) = std::move(state_->thread);
  }
  if (worker.joinable()) worker.join();
  AdoptThread(std::move(own));
  std::unique_lock lock(state_->mutex);
  state_->WaitForHook(lock);
}

void TaskWorker::Restart() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = false;
}

bool TaskWorker::Running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool TaskWorker::OnWorkerThread() const {
  std::lock_guard lock(state_->mutex);
  return state_->running && state_->thread_id == std::this_thread::get_id();
}

void TaskWorker::Loop(const std::shared_ptr<State>& state, std::thread previous) {
  std::unique_lock lock(state->mutex);
  state->hook_cv.wait(lock, [&] { return !state->hook_running || state->stopped; });
  if (state->hook_running) {
    // Stopped before it began, while the previous worker's end hook still runs
    // (perhaps the hook stopped it and waits for this thread): a worker that never
    // began has nothing to end, and the previous one is adopted. Under the lock,
    // so that it is adopted before it can mark its end.
    state->running = false;
    AdoptThread(std::move(previous));
    return;
  }
  lock.unlock();
  // The previous worker is past its end hook: only its return is left.
  if (previous.joinable()) previous.join();
  TTaskWorkerParam param{state->body, true};
  const Hooks& hooks = state->hooks;
  auto idle_since = SteadyClock::now();
  // Every way out of the loop holds the lock, so that the end is decided together
  // with the flags a producer reads: it either woke this loop in time or finds no
  // worker and starts a new one.
  for (;;) {
    lock.lock();
    state->wake_pending = false;
    if (state->stopped) break;
    lock.unlock();
    if (hooks.owner_ended && hooks.owner_ended()) {
      lock.lock();
      break;
    }
    WorkerStep step;
    try {
      step = param.APROC();
    } catch (const std::exception& e) {
      if (hooks.on_error) hooks.on_error(e.what());
      step.worked = true;  // a failed item still counts as work: go on with the next
    } catch (...) {
      if (hooks.on_error) hooks.on_error("unknown error");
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
    lock.lock();
    state->wake_cv.wait_until(lock, std::min(idle_end, step_end),
                              [&] { return state->wake_pending || state->stopped; });
    if (state->stopped) break;
    if (!state->wake_pending && SteadyClock::now() >= idle_end) break;
    lock.unlock();
  }
  param.Running = false;
  param.APROC = nullptr;  // the body's copy goes before the owner may
  state->running = false;
  if (state->destroyed) return;
  state->hook_running = true;
  state->hook_thread = std::this_thread::get_id();
  lock.unlock();
  RunEndHook(*state);
  lock.lock();
  state->hook_running = false;
  state->hook_cv.notify_all();
}

void TaskWorker::RunEndHook(State& state) {
  try {
    if (state.hooks.on_end) state.hooks.on_end();
  } catch (...) {
    // An end notice never fails its thread.
  }
}

}  // namespace pv
