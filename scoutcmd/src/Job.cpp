/*
 * Tracks running operations and calls the hooks at the points where the listener must open or may
 * close. Both hooks run with mutex_ held, so neither may call back into the same TJob.
 */
#include "Job.h"

#include <algorithm>

namespace pv::scout {

std::string TJob::JobReady(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (std::string error = hooks_.open ? hooks_.open() : std::string(); !error.empty()) return error;
  jobs_.push_back(id);
  return {};
}

void TJob::JobFinished(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = std::find(jobs_.begin(), jobs_.end(), id);
  // An id that was never added, as after a failed open, must not trigger last_finished.
  if (it == jobs_.end()) return;
  jobs_.erase(it);
  if (jobs_.empty() && hooks_.last_finished) hooks_.last_finished();
}

int TJob::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(jobs_.size());
}

}  // namespace pv::scout
