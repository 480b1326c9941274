// Small helpers that the handshake gate and the sessions share.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "pv/Protocol.h"
#include "pv/TaskWorker.h"

namespace pv::rpc {

// The time until `deadline` for poll and epoll_wait: -1 without one, rounded up
// so that a wait never ends just before the deadline.
inline int RemainingMs(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left + 1);
}

// A parameter that must be a text of at most `max_size` bytes.
inline bool IsText(const Json& value, size_t max_size, bool may_be_empty) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() <= max_size && (may_be_empty || !text.empty());
}

}  // namespace pv::rpc
