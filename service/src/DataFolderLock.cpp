#include "DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace pv {
namespace {

// The process id the holder wrote into the file, "" when there is none.
std::string HolderOf(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string holder(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
  return holder.find_first_not_of("0123456789") == std::string::npos ? holder : std::string();
}

}  // namespace

DataFolderLock::DataFolderLock(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kDataFolderLockName;
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd_ < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  int rc;
  while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int error = errno;
    const std::string holder = error == EWOULDBLOCK ? HolderOf(fd_) : std::string();
    ::close(fd_);
    if (error != EWOULDBLOCK)
      throw std::runtime_error(fmt::format("cannot lock {}: {}", file.string(), std::strerror(error)));
    throw std::runtime_error(fmt::format("another service runs on the data folder {}{}", folder.string(),
                                         holder.empty() ? "" : " (process " + holder + ")"));
  }
  // Only to name the holder to a refused start: a full disk must not stop this
  // one. Written over the last one at a fixed width, so that a start on a full
  // disk neither needs nor frees space here.
  const std::string pid = fmt::format("{:<20}\n", ::getpid());
  [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
}

DataFolderLock::~DataFolderLock() { ::close(fd_); }

}  // namespace pv
