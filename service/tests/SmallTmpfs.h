// A disk that fills up: runs a test body in a child process that has a mount
// namespace of its own (as `unshare -m`) with a small tmpfs on a folder, so
// that filling it touches nothing outside. gtest assertions in the child do not
// reach the parent: the body returns "" or what failed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace pv::testsupport {

struct TmpfsRun {
  bool ran = false;     // false: no mount namespace here (the reason in `message`)
  bool passed = false;
  std::string message;  // the body's failure, or why it did not run
};

namespace tmpfs_detail {

inline bool WriteText(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of the child's own, with nothing it mounts seen outside; "" on success.
inline std::string EnterMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Not privileged: as root of a user namespace of its own.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    WriteText("/proc/self/setgroups", "deny");
    if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user namespace's ids";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  return {};
}

}  // namespace tmpfs_detail

// Bytes that the file system of `folder` still gives to an unprivileged writer.
inline uint64_t FreeBytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Writes `file` until the disk takes no more; the bytes written.
inline uint64_t FillDisk(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const std::string block(4096, 'f');
  uint64_t written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    written += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return written;
}

// Runs `body` with a tmpfs of `bytes` mounted on a new folder, in a child.
inline TmpfsRun RunOnSmallTmpfs(uint64_t bytes, const std::function<std::string(const std::filesystem::path&)>& body,
                                std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  TmpfsRun result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.message = "pipe failed";
    return result;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    result.message = "fork failed";
    return result;
  }
  if (child == 0) {
    ::close(fds[0]);
    auto report = [&](char kind, const std::string& text) {
      const std::string message = kind + text;
      [[maybe_unused]] const ssize_t n = ::write(fds[1], message.data(), message.size());
      ::_exit(0);
    };
    if (std::string error = tmpfs_detail::EnterMountNamespace(); !error.empty()) report('S', error);
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-small-disk-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) report('E', "mkdtemp failed");
    const std::filesystem::path folder = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      report('S', std::string("mount tmpfs: ") + std::strerror(errno));
    std::string failure;
    try {
      failure = body(folder);
    } catch (const std::exception& e) {
      failure = std::string("exception: ") + e.what();
    }
    ::umount2(folder.c_str(), MNT_DETACH);
    ::rmdir(folder.c_str());
    report('R', failure);
  }
  ::close(fds[1]);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    pollfd pfd{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (timed_out) {
    result.ran = true;
    result.message = "the body did not end within the time-out";
  } else if (received.empty()) {
    result.ran = true;
    result.message = "the child ended without a report (status " + std::to_string(status) + ")";
  } else {
    result.ran = received[0] != 'S';
    result.passed = received[0] == 'R' && received.size() == 1;
    result.message = received.substr(1);
  }
  return result;
}

}  // namespace pv::testsupport
