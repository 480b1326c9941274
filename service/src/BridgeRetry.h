// Brings up later the stored bridges that could not be made (a port folder on a
// full disk, a port that was still going away): a round every interval, as a
// lost connection is retried, on a thread of its own that runs only while some
// bridge is left, so that an idle service wakes no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pv {

class BridgeRetry {
 public:
  // `round` tries every bridge that is left and says whether some still are.
  // It runs on the retry's thread and may take the caller's locks: Wake may be
  // called under them, Stop not.
  BridgeRetry(std::chrono::milliseconds interval, std::function<bool()> round);
  ~BridgeRetry();
  BridgeRetry(const BridgeRetry&) = delete;
  BridgeRetry& operator=(const BridgeRetry&) = delete;

  // Some bridge is left: a round comes after one interval, and more until none
  // is left. Nothing after Stop.
  void Wake();
  // Ends the rounds and waits for one that runs.
  void Stop();

 private:
  void Run();

  const std::chrono::milliseconds interval_;
  const std::function<bool()> round_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  bool running_ = false;
  bool woken_ = false;  // since the round that runs began
  std::thread thread_;
};

}  // namespace pv
