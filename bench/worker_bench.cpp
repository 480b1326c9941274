// The worker pattern's costs: how long an item waits from enqueue until its handler
// runs, and that an idle worker (alive before its idle limit, or ended) uses no CPU.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pv/TaskWorker.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Item {
  Clock::time_point queued;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void Report(benchmark::State& state, const std::vector<double>& latencies_us) {
  state.counters["median_us"] = Percentile(latencies_us, 0.5);
  state.counters["p99_us"] = Percentile(latencies_us, 0.99);
}

// The worker is alive and waiting on its queue: an enqueue wakes it.
void BM_HandOffToWaitingWorker(benchmark::State& state) {
  std::atomic<bool> done{false};
  std::vector<double> latencies;
  Clock::time_point handled_at;
  pv::TaskQueue<Item> queue("bench", [&](Item& item) {
    handled_at = Clock::now();
    latencies.push_back(std::chrono::duration<double, std::micro>(handled_at - item.queued).count());
    done.store(true, std::memory_order_release);
  });
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(200us);  // let the worker go back to waiting
    done = false;
    state.ResumeTiming();
    queue.Push(Item{Clock::now()});
    while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  Report(state, latencies);
}
BENCHMARK(BM_HandOffToWaitingWorker)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Items back to back while the worker is busy: the cost per item of the queue.
void BM_BackToBackItems(benchmark::State& state) {
  std::atomic<int64_t> handled{0};
  pv::TaskQueue<Item> queue("bench", [&](Item&) { handled.fetch_add(1, std::memory_order_relaxed); });
  int64_t pushed = 0;
  for (auto _ : state) {
    queue.Push(Item{Clock::now()});
    ++pushed;
  }
  while (handled.load() < pushed) std::this_thread::yield();
  state.SetItemsProcessed(pushed);
}
BENCHMARK(BM_BackToBackItems)->Unit(benchmark::kNanosecond);

// No worker runs: the enqueue starts one (a new thread).
void BM_HandOffStartingWorker(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    pv::TaskQueue<Item> queue("bench", [&](Item& item) {
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - item.queued).count());
      done = true;
    });
    queue.Push(Item{Clock::now()});
    while (!done.load()) std::this_thread::yield();
    state.PauseTiming();
    queue.Worker().Stop();
    state.ResumeTiming();
  }
  Report(state, latencies);
}
BENCHMARK(BM_HandOffStartingWorker)->Iterations(500)->Unit(benchmark::kMicrosecond);

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// How often a thread was switched in: every wake-up counts.
long ContextSwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  return total;
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// CPU time of the whole process and wake-ups of the worker thread while the worker
// idles before its limit (2 s of the 3 s), then the process CPU time once it has ended.
void BM_IdleWorkerCost(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<pid_t> worker_tid{0};
    std::atomic<bool> ended{false};
    pv::TaskQueue<int> queue("idle", [&](int&) { worker_tid = static_cast<pid_t>(syscall(SYS_gettid)); },
                             {.on_end = [&] { ended = true; }});
    const int threads_before = ThreadCount();
    queue.Push(1);
    while (worker_tid.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // the worker has gone to wait

    const long switches_before = ContextSwitches(worker_tid);
    double cpu = ProcessCpuMs();
    std::this_thread::sleep_for(2s);
    state.counters["idle_alive_cpu_ms_per_s"] = (ProcessCpuMs() - cpu) / 2;
    state.counters["idle_alive_worker_wakeups"] = static_cast<double>(ContextSwitches(worker_tid) - switches_before);

    while (!ended.load()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // the thread leaves after its end notice
    cpu = ProcessCpuMs();
    std::this_thread::sleep_for(1s);
    state.counters["idle_ended_cpu_ms_per_s"] = ProcessCpuMs() - cpu;
    state.counters["threads_after_end_minus_before"] = ThreadCount() - threads_before;
  }
}
BENCHMARK(BM_IdleWorkerCost)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
