// A fake clock and a fake UDP network for the device operations: time moves only
// when an operation sleeps, and requests reach fake devices whose replies come
// back after a chosen latency of fake time.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "FakeScoutDevice.h"
#include "UdpTransport.h"

namespace pv::scout::test {

// Replaces waiting and sockets with a queue of timed events. SendTo records a request, asks the
// fake devices for replies and queues them on the clock at now plus latency; they reach the sink
// when an operation sleeps past that moment, on the sleeping thread. The transport keeps a
// reference to the clock, and queued replies point back to the transport, so both must exist while
// the clock is being advanced.
class FakeClock final : public IClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void SleepUntil(TimePoint when) override {
    // Looks at the queue afresh after each event, because an event may add another that is also
    // due: in a sleep to 50 ms, one at 20 ms can add one at 40 ms and both run.
    for (;;) {
      std::function<void()> event;
      {
        std::lock_guard lock(mutex_);
        auto next = events_.begin();
        // An event due exactly at the wake-up time still runs.
        if (next == events_.end() || next->first > when) {
          now_ = std::max(now_, when);
          return;
        }
        now_ = std::max(now_, next->first);
        event = std::move(next->second);
        events_.erase(next);
      }
      // Called without the lock, since events may use Now or At, which take the same non-recursive
      // mutex.
      event();
    }
  }
  void At(TimePoint when, std::function<void()> event) {
    std::lock_guard lock(mutex_);
    // Events with equal times run in the order they were added.
    events_.emplace(when, std::move(event));
  }
  void After(std::chrono::milliseconds delay, std::function<void()> event) { At(Now() + delay, std::move(event)); }
  int ElapsedMs(TimePoint since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Now() - since).count());
  }

 private:
  std::mutex mutex_;
  TimePoint now_ = TimePoint() + std::chrono::hours(1);
  std::multimap<TimePoint, std::function<void()>> events_;
};

class FakeTransport final : public IUdpTransport {
 public:
  struct Sent {
    std::string dest;
    uint16_t port;
    std::vector<uint8_t> data;
    std::optional<Binding> source;
    IClock::TimePoint at;
  };

  explicit FakeTransport(FakeClock& clock) : clock_(clock) {}

  std::string Open(const std::vector<Binding>& bindings, uint16_t defaultPort, DatagramSink sink) override {
    // A refused open leaves the counter and the recorded bindings as they were.
    if (!openError.empty()) return openError;
    ++opens;
    openedBindings = bindings;
    openedDefaultPort = defaultPort;
    sink_ = std::move(sink);
    open_ = true;
    return {};
  }
  void Close() override {
    // Repeated closing is not counted.
    if (!open_) return;
    ++closes;
    open_ = false;
  }
  bool IsOpen() const override { return open_; }
  std::string SendTo(const std::string& destIP, uint16_t destPort, std::span<const uint8_t> data,
                     const std::optional<Binding>& source) override {
    // Recorded before sendError is asked, so failed sends appear in the list too.
    sent.push_back({destIP, destPort, {data.begin(), data.end()}, source, clock_.Now()});
    if (sendError) {
      if (std::string error = sendError(sent.back()); !error.empty()) return error;
    }
    for (testing::FakeScoutDevice* device : devices)
      for (auto& reply : device->Respond(data, destIP))
        clock_.After(latency, [this, reply = std::move(reply)] { Inject(reply); });
    return {};
  }
  // A datagram arrives at the listener now (dropped while it is closed).
  void Inject(const std::vector<uint8_t>& datagram) {
    // Tested on arrival, not on sending: a reply still under way when the listener closes is lost.
    if (open_ && sink_) sink_(datagram);
  }

  std::vector<testing::FakeScoutDevice*> devices;
  std::chrono::milliseconds latency{20};
  std::string openError;
  std::function<std::string(const Sent&)> sendError;
  std::vector<Sent> sent;
  int opens = 0;
  int closes = 0;
  std::vector<Binding> openedBindings;
  uint16_t openedDefaultPort = 0;

 private:
  FakeClock& clock_;
  bool open_ = false;
  DatagramSink sink_;
};

}  // namespace pv::scout::test
