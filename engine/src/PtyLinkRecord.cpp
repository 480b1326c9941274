#include "PtyLinkRecord.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "pv/PtyPortBus.h"

namespace pv::pty {

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

LinkRecordFile::LinkRecordFile(const std::string& folder) : path_(folder + "/.portvane-links") {}

LinkRecord LinkRecordFile::Read() const {
  LinkRecord record;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return record;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string name = line.substr(0, tab);
    std::string target = line.substr(tab + 1);
    if (IsValidPortName(name) && !target.empty()) record.insert({std::move(name), std::move(target)});
  }
  return record;
}

void LinkRecordFile::Write(const LinkRecord& record) const {
  if (record.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw SystemError("unlink " + path_);
    return;
  }
  std::string text;
  for (const auto& [name, target] : record) text += name + "\t" + target + "\n";
  static std::atomic<uint64_t> counter{0};
  const std::string temp = fmt::format("{}~{}.{}", path_, ::getpid(), ++counter);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw SystemError("open " + temp);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == text.size() && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path_.c_str()) != 0) {
    const int failure = written ? errno : error;
    ::unlink(temp.c_str());
    errno = failure;
    throw SystemError("write " + path_);
  }
}

void LinkRecordFile::WriteQuietly(const LinkRecord& record) const {
  try {
    Write(record);
  } catch (const std::exception&) {
    // The stale entry names a link we made; it only lets a later run take it over.
  }
}

void LinkRecordFile::Drop(const LinkRecord& gone) const {
  LinkRecord record = Read();
  size_t dropped = 0;
  for (const auto& entry : gone) dropped += record.erase(entry);
  if (dropped > 0) WriteQuietly(record);
}

bool CheckLinkPlace(const std::string& link, const std::string& name, const LinkRecord& record) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw SystemError("lstat " + link);
  }
  const std::string target = S_ISLNK(st.st_mode) ? ReadLink(link) : std::string();
  if (!target.empty() && record.count({name, target}) > 0) return true;
  if (target.rfind("/dev/pts/", 0) == 0 && ::access(target.c_str(), F_OK) != 0) return true;
  throw std::runtime_error(fmt::format("\"{}\" exists and is not a port of this service.", link));
}

void PlaceLink(const std::string& target, const std::string& link, bool replace_stale) {
  static std::atomic<uint64_t> counter{0};
  const auto slash = link.rfind('/');
  const std::string temp =
      fmt::format("{}/.{}.{}.{}", link.substr(0, slash), link.substr(slash + 1), ::getpid(), ++counter);
  if (::symlink(target.c_str(), temp.c_str()) != 0) throw SystemError("symlink " + temp);
  const int rc = replace_stale ? ::rename(temp.c_str(), link.c_str())
                               : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, link.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    throw SystemError("rename to " + link);
  }
}

}  // namespace pv::pty
