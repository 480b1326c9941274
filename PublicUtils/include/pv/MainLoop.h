// The main thread's event loop (one asio::io_context) and the hop onto it.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pv {

// One per process that has a main loop (the service). Libraries have none: in a
// library, RunInMainThread runs the procedure on the calling thread.
class MainLoop {
 public:
  MainLoop();  // installs itself as the process's main loop
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  asio::io_context& Context() { return context_; }
  // Runs the loop on the calling thread (which becomes the main thread) until Stop.
  void Run();
  // Ends Run; later RunInMainThread calls from other threads fail.
  void Stop();
  bool IsLoopThread() const;
  static MainLoop* Current();

 private:
  friend void RunInMainThread(const std::function<void()>& proc);
  struct Request;

  asio::io_context context_;
  std::mutex mutex_;
  bool stopped_ = false;
  // Until Run, the constructing thread counts as the main thread.
  std::atomic<std::thread::id> thread_id_;
  // Posted but not yet served: Stop fails them, so no caller waits for a loop
  // that will never run them.
  std::list<std::shared_ptr<Request>> pending_;
};

// Runs `proc` on the main loop's thread and waits for it: at once when called on
// that thread (or when no main loop exists), otherwise posted. Fails with
// std::runtime_error when the loop has stopped instead of blocking. An exception
// thrown by `proc` reaches the caller.
void RunInMainThread(const std::function<void()>& proc);

}  // namespace pv
