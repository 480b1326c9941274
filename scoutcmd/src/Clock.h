// Time source of the device operations, so that their rounds and time-outs can be
// driven by a fake clock in tests.
#pragma once

#include <chrono>
#include <thread>

namespace pv::scout {

class IClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  virtual ~IClock() = default;
  virtual TimePoint Now() = 0;
  virtual void SleepUntil(TimePoint when) = 0;
};

class RealClock final : public IClock {
 public:
  TimePoint Now() override { return Clock::now(); }
  void SleepUntil(TimePoint when) override { std::this_thread::sleep_until(when); }
};

}  // namespace pv::scout
