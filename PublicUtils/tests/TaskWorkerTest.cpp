#include "pv/TaskWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "WaitFor.h"

namespace pv {
namespace {

using test::WaitFor;
using namespace std::chrono_literals;

// Records which threads handled items and whether two ever overlapped.
struct Recorder {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<int> items;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  void Handle(int item) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      items.push_back(item);
    }
    inside.fetch_sub(1);
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return items.size();
  }
};

// A long idle limit for the test's duration, so that an end that waits for the
// limit instead of coming at once is told apart on a loaded machine too.
class LongIdleLimit {
 public:
  LongIdleLimit() { SetTaskMaxWaitFor(60000); }
  ~LongIdleLimit() { SetTaskMaxWaitFor(3000); }
};

TEST(TaskWorkerTest, TaskMaxWaitForRefusesValuesBelow3000) {
  EXPECT_EQ(GetTaskMaxWaitFor(), 3000);
  struct Case {
    int value;
    int expected;
  } cases[] = {{2999, 3000}, {0, 3000}, {-5, 3000}, {3000, 3000}, {10000, 10000}, {2999, 10000}};
  for (const auto& c : cases) {
    SetTaskMaxWaitFor(c.value);
    EXPECT_EQ(GetTaskMaxWaitFor(), c.expected) << c.value;
  }
  SetTaskMaxWaitFor(3000);
  EXPECT_FALSE(GetActiveDataQueueMgr());
  SetActiveDataQueueMgr(true);
  EXPECT_TRUE(GetActiveDataQueueMgr());
  SetActiveDataQueueMgr(false);
}

TEST(TaskWorkerTest, OneItemStartsOneWorkerThatEndsAfterTheIdleLimit) {
  Recorder rec;
  std::atomic<int> ends{0};
  TaskQueue<int> queue("one", [&](int& i) { rec.Handle(i); }, {.on_end = [&] { ++ends; }});
  const auto start = SteadyClock::now();
  ASSERT_TRUE(queue.Push(1));
  EXPECT_TRUE(queue.Worker().Running());
  ASSERT_TRUE(WaitFor([&] { return ends.load() == 1; }));
  const auto lived = SteadyClock::now() - start;
  EXPECT_GE(lived, 2900ms);  // about TaskMaxWaitFor of empty queue
  EXPECT_LT(lived, 15s);
  EXPECT_FALSE(queue.Worker().Running());
  EXPECT_EQ(rec.Count(), 1u);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(TaskWorkerTest, RacingProducersStartOneWorkerAndEveryItemIsServedOnce) {
  Recorder rec;
  std::atomic<bool> reference_set_before_body{true};
  TaskQueue<int>* self = nullptr;
  TaskQueue<int> queue("race", [&](int& i) {
    // The worker never runs before its owner's reference to it is in place.
    if (!self->Worker().Running() || !self->Worker().OnWorkerThread()) reference_set_before_body = false;
    rec.Handle(i);
  });
  self = &queue;
  constexpr int kProducers = 8, kItems = 500;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kItems; ++i) queue.Push(p * kItems + i);
    });
  go = true;
  for (auto& t : producers) t.join();
  ASSERT_TRUE(WaitFor([&] { return rec.Count() == size_t{kProducers * kItems}; }));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.threads.size(), 1u);  // no second worker while one runs
  EXPECT_FALSE(rec.overlapped);
  EXPECT_TRUE(reference_set_before_body);
  std::set<int> distinct(rec.items.begin(), rec.items.end());
  EXPECT_EQ(distinct.size(), size_t{kProducers * kItems});
  // Each producer's items keep their order.
  std::vector<int> last(kProducers, -1);
  for (int item : rec.items) {
    EXPECT_GT(item, last[item / kItems]);
    last[item / kItems] = item;
  }
}

TEST(TaskWorkerTest, ItemArrivingAsTheWorkerEndsIsServedByANewWorker) {
  Recorder rec;
  std::atomic<int> ends{0};
  TaskQueue<int>* self = nullptr;
  // The end notice is the latest moment an item can slip in: the loop has decided to
  // end and will not poll again.
  TaskQueue<int> queue("late", [&](int& i) { rec.Handle(i); },
                       {.on_end = [&] {
                         if (ends.fetch_add(1) == 0) self->Push(2);
                       }});
  self = &queue;
  queue.Push(1);
  ASSERT_TRUE(WaitFor([&] { return rec.Count() == 2; }));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.items, (std::vector<int>{1, 2}));
  EXPECT_EQ(rec.threads.size(), 2u);
}

TEST(TaskWorkerTest, AnEndNoticeAndTheNextWorkersBodyNeverOverlap) {
  std::atomic<bool> in_hook{false}, overlapped{false}, hook_entered{false}, pushed{false};
  std::atomic<int> handled{0}, ends{0};
  TaskQueue<int> queue("overlap", [&](int&) {
    if (in_hook) overlapped = true;
    ++handled;
  }, {.on_end = [&] {
    in_hook = true;
    hook_entered = true;
    if (ends.load() == 0) {
      // Hold the notice open until the next item has started a new worker.
      test::WaitFor([&] { return pushed.load(); });
      std::this_thread::sleep_for(50ms);
    }
    in_hook = false;
    ++ends;
  }});
  queue.Push(1);
  ASSERT_TRUE(WaitFor([&] { return hook_entered.load(); }));
  EXPECT_TRUE(queue.Push(2));  // no worker runs: this starts a new one at once
  pushed = true;
  ASSERT_TRUE(WaitFor([&] { return handled.load() == 2; }));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(ends.load(), 1);
}

TEST(TaskWorkerTest, StopFromInsideTheBodyEndsTheWorkerAtOnce) {
  LongIdleLimit limit;
  std::atomic<int> ends{0}, steps{0};
  TaskWorker* self = nullptr;
  TaskWorker worker("self-stop", [&] {
    ++steps;
    self->Stop();
    return WorkerStep{.worked = true};
  }, {.on_end = [&] { ++ends; }});
  self = &worker;
  const auto start = SteadyClock::now();
  ASSERT_TRUE(worker.Wake());
  ASSERT_TRUE(WaitFor([&] { return ends.load() == 1; }));
  EXPECT_LT(SteadyClock::now() - start, 20s);  // not the idle limit
  EXPECT_EQ(steps.load(), 1);
  EXPECT_FALSE(worker.Running());
  EXPECT_FALSE(worker.Wake());  // stopped: nothing starts
  worker.Restart();
  EXPECT_TRUE(worker.Wake());
  ASSERT_TRUE(WaitFor([&] { return ends.load() == 2; }));
  EXPECT_EQ(steps.load(), 2);
}

// Only globals here: the handler's own captures go with the owner it frees.
std::atomic<bool> g_freed{false};
std::atomic<int> g_freed_owner_ends{0};
std::atomic<TaskQueue<int>*> g_self_freeing{nullptr};

TEST(TaskWorkerTest, OwnerFreedFromInsideItsHandlerLeavesNothingDangling) {
  g_freed = false;
  g_freed_owner_ends = 0;
  g_self_freeing = new TaskQueue<int>("free-self", [](int&) {
    delete g_self_freeing.load();  // the owner goes while its worker still runs
    g_freed = true;
  }, {.on_end = [] { ++g_freed_owner_ends; }});
  g_self_freeing.load()->Push(1);
  ASSERT_TRUE(WaitFor([] { return g_freed.load(); }));
  // The freed owner's worker was adopted: joining the adopted threads waits for
  // its way out (a use after free there is what the sanitizers look for). The end
  // hook belongs to the freed owner and must not run.
  JoinAdoptedThreads();
  EXPECT_EQ(g_freed_owner_ends.load(), 0);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A joined thread may still be listed for a moment while the kernel finishes it.
bool BackTo(size_t count) {
  return WaitFor([&] { return ThreadCount() == count; }, 2s);
}

TEST(TaskWorkerTest, EveryWorkerThreadIsJoinedByStopOrByJoinAdoptedThreads) {
  std::thread([] {}).join();  // a sanitizer's own thread, if any, starts with the first
  const size_t before = ThreadCount();
  std::atomic<int> ends{0};
  std::atomic<bool> release{false};
  TaskQueue<int> queue("joined", [](int&) {}, {.on_end = [&] {
    // The first end notice is still running when the next worker starts.
    if (ends.fetch_add(1) == 0) WaitFor([&] { return release.load(); });
  }});
  queue.Push(1);
  ASSERT_TRUE(WaitFor([&] { return ends.load() == 1; }, 10s));
  queue.Push(2);  // a new worker while the old one is in its end notice
  release = true;
  queue.Worker().Stop();
  EXPECT_TRUE(BackTo(before));

  // A worker that stops its own owner is joined by JoinAdoptedThreads.
  std::atomic<bool> stopped{false};
  std::unique_ptr<TaskQueue<int>> self_stopping;
  self_stopping = std::make_unique<TaskQueue<int>>("self-stop", [&](int&) {
    self_stopping->Worker().Stop();
    stopped = true;
  });
  self_stopping->Push(1);
  ASSERT_TRUE(WaitFor([&] { return stopped.load(); }));
  JoinAdoptedThreads();
  EXPECT_TRUE(BackTo(before));

  // An end notice that stops its worker while the next worker waits for it.
  std::atomic<int> notices{0};
  std::atomic<bool> go{false};
  std::unique_ptr<TaskQueue<int>> stopping;
  stopping = std::make_unique<TaskQueue<int>>("stop-in-notice", [](int&) {}, TaskWorker::Hooks{.on_end = [&] {
    if (notices.fetch_add(1) != 0) return;
    WaitFor([&] { return go.load(); });
    stopping->Worker().Stop();
  }});
  stopping->Push(1);
  ASSERT_TRUE(WaitFor([&] { return notices.load() == 1; }, 10s));
  stopping->Push(2);
  go = true;
  JoinAdoptedThreads();
  EXPECT_TRUE(BackTo(before));
  EXPECT_EQ(notices.load(), 1);  // the next worker never began
}

TEST(TaskWorkerTest, ExternalStopJoinsAnIdleWorkerWithoutWaitingForTheLimit) {
  LongIdleLimit limit;
  std::atomic<int> ends{0}, handled{0};
  TaskQueue<int> queue("stop", [&](int&) { ++handled; }, {.on_end = [&] { ++ends; }});
  queue.Push(1);
  ASSERT_TRUE(WaitFor([&] { return handled.load() == 1; }));
  const auto start = SteadyClock::now();
  queue.Worker().Stop();
  EXPECT_LT(SteadyClock::now() - start, 20s);
  EXPECT_EQ(ends.load(), 1);
  EXPECT_FALSE(queue.Worker().Running());
  EXPECT_FALSE(queue.Push(2));  // refused, but kept until a restart
  EXPECT_EQ(queue.Size(), 1u);
  queue.Restart();
  EXPECT_TRUE(WaitFor([&] { return handled.load() == 2; }));
}

TEST(TaskWorkerTest, RefusingOwnerStartsNothingAndEndedOwnerEndsTheLoop) {
  std::atomic<bool> refuse{true}, ended{false};
  std::atomic<int> handled{0}, ends{0};
  TaskQueue<int> queue("owner", [&](int&) { ++handled; },
                       {.refuses = [&] { return refuse.load(); },
                        .owner_ended = [&] { return ended.load(); },
                        .on_end = [&] { ++ends; }});
  EXPECT_FALSE(queue.Push(1));
  EXPECT_FALSE(queue.Worker().Running());
  EXPECT_EQ(queue.Size(), 1u);
  refuse = false;
  EXPECT_TRUE(queue.Push(2));
  ASSERT_TRUE(WaitFor([&] { return handled.load() == 2; }));
  ended = true;
  queue.Worker().Wake();
  ASSERT_TRUE(WaitFor([&] { return ends.load() == 1; }));
}

TEST(TaskWorkerTest, AFailingItemIsReportedAndTheNextOneServed) {
  std::vector<std::string> errors;
  std::mutex mutex;
  std::atomic<int> handled{0};
  TaskQueue<int> queue("errors", [&](int& i) {
    if (i == 1) throw std::runtime_error("bad item");
    if (i == 2) throw 42;
    ++handled;
  }, {.on_error = [&](const std::string& m) {
    std::lock_guard lock(mutex);
    errors.push_back(m);
  }});
  for (int i : {1, 2, 3}) queue.Push(i);
  ASSERT_TRUE(WaitFor([&] { return handled.load() == 1; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(errors, (std::vector<std::string>{"bad item", "unknown error"}));
}

TEST(TaskWorkerTest, AnIdleStepIsCalledAgainAfterItsWakeAfter) {
  std::atomic<int> calls{0};
  TaskWorker worker("timer", [&] {
    ++calls;
    return WorkerStep{.worked = false, .wake_after = 10ms};
  });
  worker.Wake();
  // Nothing wakes the worker: only its own time-out brings the further calls.
  EXPECT_TRUE(WaitFor([&] { return calls.load() >= 5; }));
}

class ActiveDataQueueMgrTest : public ::testing::TestWithParam<bool> {};

TEST_P(ActiveDataQueueMgrTest, IdleStorageLivesOnlyAsLongAsItsWorkerWhenOn) {
  SetActiveDataQueueMgr(GetParam());
  std::atomic<int> ends{0}, handled{0};
  TaskQueue<int> queue("mgr", [&](int&) { ++handled; }, {.on_end = [&] { ++ends; }});
  EXPECT_FALSE(queue.HasStorage());  // none until first use
  queue.Push(1);
  EXPECT_TRUE(queue.HasStorage());
  ASSERT_TRUE(WaitFor([&] { return ends.load() == 1; }));
  EXPECT_EQ(queue.HasStorage(), !GetParam());
  queue.Push(2);  // a fresh queue when it was dropped
  EXPECT_TRUE(queue.HasStorage());
  ASSERT_TRUE(WaitFor([&] { return handled.load() == 2; }));
  SetActiveDataQueueMgr(false);
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, ActiveDataQueueMgrTest, ::testing::Bool());

}  // namespace
}  // namespace pv
