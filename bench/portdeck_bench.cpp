// The management client's record hand-off: a pushed record queued by a channel
// thread until the front end's callback has it (one kind, in order).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "RecordDelivery.h"

namespace {

struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t seen = 0;
  static bool Fn(void* context, const char*) {
    auto* c = static_cast<Counter*>(context);
    std::lock_guard lock(c->mutex);
    ++c->seen;
    c->changed.notify_all();
    return true;
  }
  void WaitFor(int64_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen >= count; });
  }
};

const std::string kRecord =
    R"({"CallbackId":"Monitoring","DataClass":"BridgeMonitoring","Event":"OnRxChar","Data":{"Type":"Data","Time":"10:00:00 000","PortName":"COM5","Message":"0102030405060708"}})";

// One record at a time: the latency of a single hand-off to the callback.
void BM_RecordHandOffLatency(benchmark::State& state) {
  pv::portdeck::RecordDelivery delivery("Bench");
  Counter counter;
  delivery.SetCallback(Counter::Fn, &counter);
  delivery.Accept(true);
  int64_t sent = 0;
  for (auto _ : state) {
    delivery.Add(kRecord);
    counter.WaitFor(++sent);
  }
  delivery.Drain();
}
BENCHMARK(BM_RecordHandOffLatency)->UseRealTime();

// A burst of records delivered back to back.
void BM_RecordBurstThroughput(benchmark::State& state) {
  pv::portdeck::RecordDelivery delivery("Bench", 1'000'000);
  Counter counter;
  delivery.SetCallback(Counter::Fn, &counter);
  delivery.Accept(true);
  const int64_t burst = state.range(0);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < burst; ++i) delivery.Add(kRecord);
    sent += burst;
    counter.WaitFor(sent);
  }
  delivery.Drain();
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_RecordBurstThroughput)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
