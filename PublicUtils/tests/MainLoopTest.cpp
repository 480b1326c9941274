/*
 * Checks that RunInMainThread runs a procedure on the loop's thread, or directly when no loop
 * exists, and returns only after it is done. LoopThread gives a test a running loop and ends it
 * when the test leaves its scope. Results travel back through captured variables, promises or
 * atomics, depending on which threads touch them. The last tests stop the loop early and expect
 * calls to fail with an exception instead of waiting forever.
 */
#include "pv/MainLoop.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <optional>

#include "WaitFor.h"

namespace pv {
namespace {

using test::WaitFor;

// Runs a main loop on a thread of its own, as the service's main thread would.
class LoopThread {
 public:
  // The loop is created on the thread that runs it. The signal comes from a posted handler, so the
  // constructor returns only when the loop exists and is serving requests, and Loop() may then be
  // used.
  LoopThread() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      loop_.emplace();
      asio::post(loop_->Context(), [&ready] { ready.set_value(); });
      loop_->Run();
    });
    ready.get_future().wait();
  }
  // Run must end before the join can succeed, and the join must come before loop_ is destroyed.
  // Tests that stopped the loop themselves make this a second Stop.
  ~LoopThread() {
    loop_->Stop();
    thread_.join();
  }
  MainLoop& Loop() { return *loop_; }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  std::optional<MainLoop> loop_;
  std::thread thread_;
};

TEST(MainLoopTest, WithoutALoopTheProcedureRunsOnTheCallingThread) {
  // A loop left over from another test would take the procedure to its own thread, so the test
  // first makes sure there is none.
  ASSERT_EQ(MainLoop::Current(), nullptr);
  std::thread::id ran_on;
  RunInMainThread([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainLoopTest, OnTheLoopThreadTheProcedureRunsBeforeTheCallReturns) {
  LoopThread lt;
  std::promise<bool> result;
  // The handler occupies the loop, so a call that queued its procedure and waited would never
  // finish. It must run the procedure in place.
  asio::post(lt.Loop().Context(), [&] {
    bool ran = false;
    RunInMainThread([&] { ran = true; });  // no loop turn in between
    result.set_value(ran && lt.Loop().IsLoopThread());
  });
  EXPECT_TRUE(result.get_future().get());
}

TEST(MainLoopTest, FromOtherThreadsTheProcedureRunsOnTheLoopAndTheCallerWaits) {
  LoopThread lt;
  constexpr int kCallers = 6, kCalls = 50;
  std::atomic<int> on_loop{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        int value = 0;
        RunInMainThread([&] {
          if (std::this_thread::get_id() == lt.Id()) ++on_loop;
          value = 1;
        });
        EXPECT_EQ(value, 1);  // done before the call returned
      }
    });
  for (auto& t : callers) t.join();
  // Six callers with 50 calls each must give 300 runs on the loop's thread, none lost or run
  // elsewhere.
  EXPECT_EQ(on_loop.load(), kCallers * kCalls);
  EXPECT_FALSE(lt.Loop().IsLoopThread());
  EXPECT_EQ(MainLoop::Current(), &lt.Loop());
}

TEST(MainLoopTest, AnExceptionOfTheProcedureReachesTheCaller) {
  LoopThread lt;
  // The exception is thrown on the loop's thread but must be raised again in the calling one with
  // its type kept.
  EXPECT_THROW(RunInMainThread([] { throw std::invalid_argument("no"); }), std::invalid_argument);
  // The loop goes on serving.
  bool ran = false;
  RunInMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(MainLoopTest, AfterStopACallFailsInsteadOfBlocking) {
  LoopThread lt;
  lt.Loop().Stop();
  bool ran = false;
  EXPECT_THROW(RunInMainThread([&] { ran = true; }), std::runtime_error);
  EXPECT_FALSE(ran);
}

TEST(MainLoopTest, ACallWaitingWhenTheLoopStopsFails) {
  LoopThread lt;
  std::promise<void> release;
  std::atomic<bool> loop_busy{false};
  // Keep the loop busy so the next request stays queued, then stop it.
  asio::post(lt.Loop().Context(), [&] {
    loop_busy = true;
    release.get_future().wait();
  });
  // Waiting for the flag makes sure the blocking handler is already running, so the next request
  // can't get ahead of it.
  ASSERT_TRUE(WaitFor([&] { return loop_busy.load(); }));
  auto caller = std::async(std::launch::async, [&] {
    bool ran = false;
    try {
      RunInMainThread([&] { ran = true; });
    } catch (const std::runtime_error&) {
      return !ran;
    }
    return false;
  });
  // The request is queued once the caller blocks; stopping must release it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Stop must come before the release. In the other order the freed loop could run the queued
  // request, and the call would succeed.
  lt.Loop().Stop();
  release.set_value();
  // The time limit turns a caller that is still blocked into a reported failure before get() would
  // wait on it.
  ASSERT_EQ(caller.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(caller.get());
}

}  // namespace
}  // namespace pv
