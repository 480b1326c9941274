/*
 * Splits the descriptor limit between handshakes and everything else: the limit comes from
 * getrlimit, the number in use from the entries of /proc/self/fd, and HandshakeRoom does the sum.
 */
#include "rpc/DescriptorRoom.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace pv::rpc {

size_t DescriptorReserve(size_t limit) { return std::clamp<size_t>(limit / 4, 32, 1024); }

size_t HandshakeRoom(size_t cap, size_t limit, size_t open_elsewhere) {
  const size_t taken = open_elsewhere + DescriptorReserve(limit);
  // With a limit of 1024 and 900 open elsewhere, 900 + 256 is past the limit: left becomes 0
  // instead of wrapping around, and the minimum of 16 applies.
  const size_t left = limit > taken ? limit - taken : 0;
  return std::min(cap, std::max(kMinHandshakeRoom, left));
}

size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<size_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {
    // opendir takes a descriptor itself, so this failure already answers the question.
    if (errno == EMFILE || errno == ENFILE) return DescriptorLimit();
    return std::nullopt;
  }
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the directory's own
}

}  // namespace pv::rpc
