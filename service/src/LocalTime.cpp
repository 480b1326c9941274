/*
 * Turns a clock instant into local date and time texts, and counts back calendar days from the
 * local date.
 */
#include "LocalTime.h"

#include <ctime>

#include <fmt/format.h>

#include "pv/Base.h"

namespace pv {
namespace {

std::tm LocalTm(WallClock::time_point when) {
  const std::time_t t = WallClock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

LocalStamp LocalStampOf(WallClock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  // The remainder keeps the sign of its operand: one millisecond before the epoch gives -1, which
  // becomes 999.
  if (ms < 0) ms += 1000;
  LocalStamp s;
  s.date_time = FormatDateTime(when);
  s.date = FormatDate(when);
  s.time = FormatLogTime(when);
  s.log_time = fmt::format("{}.{:03d}", s.date_time, ms);
  return s;
}

std::array<std::string, 3> LastThreeLocalDates(WallClock::time_point now) {
  using namespace std::chrono;
  const std::tm tm = LocalTm(now);
  const sys_days today = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                         day{static_cast<unsigned>(tm.tm_mday)};
  std::array<std::string, 3> dates;
  for (int i = 0; i < 3; ++i) {
    // The subtraction is done on a day count and then turned back into a date, so it crosses month
    // and year ends: two days before 1 March is a day in February.
    const year_month_day ymd{today - days{i}};
    dates[i] = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                           static_cast<unsigned>(ymd.day()));
  }
  return dates;
}

}  // namespace pv
