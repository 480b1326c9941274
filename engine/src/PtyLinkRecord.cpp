/*
 * Keeps a record file in a folder of which port links were made there, to which pty each pointed
 * and which process made it. A process is named by a tag of pid and start time, and whether that
 * tag still runs decides if an entry, link or temporary file is a leftover. CheckLinkPlace uses
 * the record to tell whether a link may be replaced, and its result fits PlaceLink's
 * replace_stale. Drop and RemoveLeftovers read, change and rewrite the whole file, so changes from
 * several processes need FolderLock held around them.
 */
#include "PtyLinkRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "pv/PtyPortBus.h"

namespace pv::pty {

// Reads errno, so cleanup that may change it has to come later or restore it first, as Write and
// PlaceLink do.
std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Gives "" for a missing path or one that is not a link. readlink adds no terminator, so the
// length comes from its result.
std::string ReadLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

namespace {

constexpr const char* kRecordName = "/.portvane-links";
// Temporary files (records and links on their way into place): "<record>~<process tag>.<n>".
constexpr const char* kTempMark = "~";

// The text of a small file of /proc, "" when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// The start time tells a process from a later one that was given the same pid. The result is ""
// when the process is gone or has ended but is not yet reaped.
std::string ProcessTag(pid_t pid) {
  // "<pid> (<name>) <state> <ppid> ...": the name may hold anything, so the
  // fields are counted from its closing parenthesis; the start time is field 22.
  const std::string stat = ReadSmallFile(fmt::format("/proc/{}/stat", pid));
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  std::vector<std::string> fields;
  size_t at = name_end + 1;
  // Field 3 lands at index 0, so field 22 is index 19 and twenty fields are needed.
  while (fields.size() < 20) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) return {};
    const size_t end = std::min(stat.find(' ', at), stat.size());
    fields.push_back(stat.substr(at, end - at));
    at = end;
  }
  const std::string& state = fields[0];  // field 3
  if (state == "Z" || state == "X") return {};  // ended: its ptys are gone
  return fmt::format("{}.{}", pid, fields[19]);
}

std::string OwnProcessTag() { return ProcessTag(::getpid()); }

// For "812.5531" this reads pid 812 and builds its tag afresh; a newer process 812 has another
// start time and does not match. An empty tag or one without a dot counts as not running.
bool ProcessRuns(const std::string& tag) {
  const size_t dot = tag.find('.');
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(tag.data(), tag.data() + (dot == std::string::npos ? 0 : dot), pid);
  if (dot == std::string::npos || error != std::errc() || end != tag.data() + dot || pid <= 0) return false;
  return ProcessTag(pid) == tag;
}

// Locks the folder itself, so no lock file is left behind. Waits until the current holder lets go;
// if the folder cannot be opened, the object holds no lock.
FolderLock::FolderLock(const std::string& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) return;
  // A signal can interrupt the wait, which then starts again.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // and with it the lock
}

LinkRecordFile::LinkRecordFile(const std::string& folder) : folder_(folder), path_(folder + kRecordName) {}

// Each line is name, target and tag, split by tabs. A missing or unusable file gives an empty
// record, and a bad line is skipped without losing the rest.
LinkRecord LinkRecordFile::Read() const {
  LinkRecord record;
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name, and O_NOFOLLOW refuses a
  // symbolic link; the check below then accepts only a regular file of up to 1 MiB.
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
    const size_t second_tab = line.find('\t', tab + 1);
    std::string name = line.substr(0, tab);
    std::string target = line.substr(tab + 1, second_tab == std::string::npos ? std::string::npos : second_tab - tab - 1);
    // A line with only two fields gets an empty tag, which ProcessRuns treats as a process that
    // has ended.
    std::string tag = second_tab == std::string::npos ? std::string() : line.substr(second_tab + 1);
    if (IsValidPortName(name) && !target.empty()) record[{std::move(name), std::move(target)}] = std::move(tag);
  }
  return record;
}

// An empty record removes the file. Otherwise the text goes to a temporary file in the same
// folder, is flushed to disk and renamed over the old one, so a reader finds either the old record
// or the new one, never half of it.
void LinkRecordFile::Write(const LinkRecord& record) const {
  if (record.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw SystemError("unlink " + path_);
    return;
  }
  std::string text;
  for (const auto& [entry, tag] : record) text += entry.first + "\t" + entry.second + "\t" + tag + "\n";
  const std::string temp = TempName();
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
  // Saved before close, which may overwrite it. Below, a failed write or fsync reports this value
  // and a failed rename its own.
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

// Reads the file again instead of taking a record from the caller, and rewrites it only when an
// entry was really there.
void LinkRecordFile::Drop(const std::set<LinkEntry>& gone) const {
  LinkRecord record = Read();
  size_t dropped = 0;
  for (const auto& entry : gone) dropped += record.erase(entry);
  if (dropped > 0) WriteQuietly(record);
}

void LinkRecordFile::RemoveLeftovers() const {
  LinkRecord record = Read();
  const size_t dropped = std::erase_if(record, [&](const auto& item) {
    const auto& [entry, tag] = item;
    if (ProcessRuns(tag)) return false;
    const std::string link = folder_ + "/" + entry.first;
    // The link is removed only while it still points to the recorded pty; if something else has
    // taken the name since, only the entry goes.
    if (ReadLink(link) == entry.second) ::unlink(link.c_str());
    return true;
  });
  if (dropped > 0) WriteQuietly(record);

  DIR* folder = ::opendir(folder_.c_str());
  if (!folder) return;
  // The + 1 skips the slash of kRecordName, as readdir gives bare names.
  const std::string prefix = std::string(kRecordName + 1) + kTempMark;
  while (const dirent* file = ::readdir(folder)) {
    const std::string name = file->d_name;
    if (!name.starts_with(prefix)) continue;
    // The tag has a dot of its own, so the last one is looked for: ".portvane-links~812.5531.7"
    // gives the tag "812.5531" and the counter 7.
    const size_t counter = name.rfind('.');
    if (counter <= prefix.size() || ProcessRuns(name.substr(prefix.size(), counter - prefix.size()))) continue;
    ::unlinkat(::dirfd(folder), name.c_str(), 0);
  }
  ::closedir(folder);
}

std::string LinkRecordFile::TempName() const {
  // Atomic, so threads of one process get different names; the tag keeps processes apart.
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}{}{}.{}", path_, kTempMark, OwnProcessTag(), ++counter);
}

// False means the place is free, true that a link is there which may be replaced; anything else
// throws. Replaceable are a recorded link made by this process or by one that has ended, and a
// link to a pty that no longer exists, even without an entry.
bool CheckLinkPlace(const std::string& link, const std::string& name, const LinkRecord& record) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw SystemError("lstat " + link);
  }
  const std::string target = S_ISLNK(st.st_mode) ? ReadLink(link) : std::string();
  // Name and target must both match, so a recorded name that now points elsewhere does not count
  // as ours.
  if (auto made = record.find({name, target}); !target.empty() && made != record.end()) {
    const std::string& tag = made->second;
    if (tag == OwnProcessTag() || !ProcessRuns(tag)) return true;
    throw std::runtime_error(fmt::format("\"{}\" is a port of another running service (process {}).", link,
                                         tag.substr(0, tag.find('.'))));
  }
  if (target.rfind("/dev/pts/", 0) == 0 && ::access(target.c_str(), F_OK) != 0) return true;
  throw std::runtime_error(fmt::format("\"{}\" exists and is not a port of this service.", link));
}

// The link is made under the temporary name and then renamed, so a stale link is swapped in one
// step and the name is never absent. Without replace_stale, RENAME_NOREPLACE makes the call fail
// if something has appeared at the place since it was checked.
void PlaceLink(const std::string& target, const std::string& link, const std::string& temp, bool replace_stale) {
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
