// Bounds the opening of a session (connect, hello, proof, properties, channel
// registration) by the connect time-out: when it passes, or Expire ends it
// early, the session being opened is shut down, which ends whatever step waits
// on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pv/RpcClient.h"

namespace pv::portdeck {

class ConnectDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectDeadline(std::chrono::milliseconds timeout) : end_(Clock::now() + timeout) {
    timer_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (changed_.wait_until(lock, end_, [this] { return cancelled_; })) return;
      expired_ = true;
      if (session_) session_->Close();
    });
  }
  ~ConnectDeadline() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    timer_.join();
  }
  ConnectDeadline(const ConnectDeadline&) = delete;
  ConnectDeadline& operator=(const ConnectDeadline&) = delete;

  // The session that the deadline shuts down from now on (nullptr: none).
  void Watch(protocol::RpcClient* session) {
    std::lock_guard lock(mutex_);
    session_ = session;
    if (expired_ && session_) session_->Close();
  }
  // Ends the opening now, as if the time-out had passed.
  void Expire() {
    std::lock_guard lock(mutex_);
    expired_ = true;
    if (session_) session_->Close();
  }
  // Stops watching; throws when the deadline shut the session down meanwhile.
  void Unwatch() {
    std::lock_guard lock(mutex_);
    session_ = nullptr;
    if (expired_) throw std::runtime_error("the connect time-out has passed");
  }
  // Milliseconds left, at least 1; throws once the time-out has passed.
  int RemainingMs() {
    Check();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left < 1 ? 1 : static_cast<int>(left);
  }
  void Check() {
    std::lock_guard lock(mutex_);
    if (expired_ || Clock::now() >= end_) throw std::runtime_error("the connect time-out has passed");
  }

 private:
  const Clock::time_point end_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  bool expired_ = false;
  protocol::RpcClient* session_ = nullptr;
  std::thread timer_;
};

}  // namespace pv::portdeck
