#include "pv/MainLoop.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <future>
#include <stdexcept>

namespace pv {

struct MainLoop::Request {
  std::function<void()> proc;
  std::promise<void> done;
};

namespace {
// Guards the process's loop pointer, so that a caller never posts to a loop that
// is being destroyed.
std::mutex g_current_mutex;
MainLoop* g_current = nullptr;
}  // namespace

MainLoop::MainLoop() : thread_id_(std::this_thread::get_id()) {
  // The constructing thread is the main thread until Run says otherwise, so a
  // hop made during start-up runs at once instead of waiting for a loop that
  // has not started yet.
  std::lock_guard lock(g_current_mutex);
  g_current = this;
}

MainLoop::~MainLoop() {
  {
    std::lock_guard lock(g_current_mutex);
    if (g_current == this) g_current = nullptr;
  }
  Stop();
}

void MainLoop::Run() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    thread_id_ = std::this_thread::get_id();
  }
  auto guard = asio::make_work_guard(context_);
  context_.run();
}

void MainLoop::Stop() {
  std::list<std::shared_ptr<Request>> unserved;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    unserved.swap(pending_);
  }
  for (auto& request : unserved)
    request->done.set_exception(std::make_exception_ptr(std::runtime_error("main loop stopped")));
  context_.stop();
}

bool MainLoop::IsLoopThread() const { return thread_id_.load() == std::this_thread::get_id(); }

MainLoop* MainLoop::Current() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

void RunInMainThread(const std::function<void()>& proc) {
  std::future<void> result;
  {
    std::unique_lock current_lock(g_current_mutex);
    MainLoop* loop = g_current;
    if (!loop || loop->IsLoopThread()) {
      current_lock.unlock();
      proc();
      return;
    }
    std::lock_guard lock(loop->mutex_);
    if (loop->stopped_) throw std::runtime_error("main loop stopped");
    auto request = std::make_shared<MainLoop::Request>();
    request->proc = proc;
    result = request->done.get_future();
    loop->pending_.push_back(request);
    asio::post(loop->context_, [loop, request] {
      {
        std::lock_guard lock(loop->mutex_);
        auto it = std::find(loop->pending_.begin(), loop->pending_.end(), request);
        if (it == loop->pending_.end()) return;  // already failed by Stop
        loop->pending_.erase(it);
      }
      try {
        request->proc();
        request->done.set_value();
      } catch (...) {
        request->done.set_exception(std::current_exception());
      }
    });
  }
  result.get();
}

}  // namespace pv
