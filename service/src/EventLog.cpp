/*
 * Sends the service's event texts to syslog, with an optional copy on standard error, or keeps
 * them in memory under a mutex that writers and readers share.
 */
#include "EventLog.h"

#include <syslog.h>

#include <cstdio>

namespace pv {

SyslogEventLog::SyslogEventLog(const std::string& ident, bool echo) : ident_(ident), echo_(echo) {
  openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

SyslogEventLog::~SyslogEventLog() { closelog(); }

void SyslogEventLog::Write(EventType type, const std::string& text) {
  const int priority = type == EventType::Error ? LOG_ERR : LOG_INFO;
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  syslog(priority, "%s", text.c_str());
  if (echo_) std::fprintf(stderr, "%s%s\n", type == EventType::Error ? "error: " : "", text.c_str());
}

void MemoryEventLog::Write(EventType type, const std::string& text) {
  std::lock_guard lock(mutex_);
  lines_.push_back({type, text});
}

std::vector<MemoryEventLog::Line> MemoryEventLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace pv
