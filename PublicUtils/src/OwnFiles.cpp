/*
 * Opens regular files only, and writes whole files so that a reader of the path finds the old
 * content or the new one. The writer fills a temporary file beside the target and gives it the
 * real name once its data is synced.
 */
#include "pv/OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pv {

int OpenOwnFile(const std::string& path, int flags, mode_t mode, int folder) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before fstat can turn it
  // away.
  const int fd = ::openat(folder, path.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode, bool replace) {
  const auto failure = [&](int error) { return std::runtime_error(path + ": " + std::strerror(error)); };
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw failure(errno);
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode whatever the umask.
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  size_t done = 0;
  while (done < content.size() && !error) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (errno != EINTR)
      error = errno;
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  // link() fails on an existing name, also one made since a look: nothing is replaced.
  if (!error && (replace ? ::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str())) != 0)
    error = errno;
  // After link() the temporary name is a second name of the finished file, so it goes on success
  // too.
  if (error || !replace) ::unlink(temp.c_str());
  if (!replace && error == EEXIST) return false;
  if (error) throw failure(error);
  return true;
}

}  // namespace pv
