// The local date and time texts of the service's records and log rows.
#pragma once

#include <array>
#include <chrono>
#include <string>

namespace pv {

using WallClock = std::chrono::system_clock;

struct LocalStamp {
  std::string date_time;  // "yyyy-mm-dd hh:nn:ss"
  std::string date;       // "yyyy-mm-dd"
  std::string time;       // "hh:nn:ss zzz"
  std::string log_time;   // "yyyy-mm-dd hh:nn:ss.zzz", sortable, begins with the date
};

LocalStamp LocalStampOf(WallClock::time_point when);

// The local calendar dates of `now`, the day before and the day before that, as
// "yyyy-mm-dd": counted in calendar days, so a 23- or 25-hour day changes nothing.
std::array<std::string, 3> LastThreeLocalDates(WallClock::time_point now);

}  // namespace pv
