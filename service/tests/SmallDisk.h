// A small disk of the test's own: a tmpfs mounted on a fresh folder inside a
// mount namespace that only the constructing thread enters, with the threads
// and processes it starts afterwards (a service under test), so that nothing
// else on the machine sees it. Fill() takes its last free byte, as a full disk
// does; FreeUp() gives the space back. Needs the right to mount (the tests run
// as root in CI): Unavailable() says why not, for GTEST_SKIP.
//
// Made and destroyed on one thread, and destroyed after every thread that
// thread started meanwhile has ended: only then can the thread go back to the
// machine's namespace, and the tmpfs goes with its last user.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace pv::testsupport {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-disk-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      unavailable_ = Reason("mkdtemp");
      return;
    }
    path_ = pattern;
    origin_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (origin_ < 0) {
      unavailable_ = Reason("open /proc/thread-self/ns/mnt");
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      unavailable_ = Reason("unshare(CLONE_NEWNS)");
      return;
    }
    entered_ = true;
    // Nothing mounted here reaches the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable_ = Reason("mount --make-rprivate /");
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      unavailable_ = Reason("mount tmpfs");
  }

  ~SmallDisk() {
    if (entered_) {
      ::umount2(path_.c_str(), MNT_DETACH);
      ::setns(origin_, CLONE_NEWNS);
    }
    if (origin_ >= 0) ::close(origin_);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& Unavailable() const { return unavailable_; }
  const std::filesystem::path& Path() const { return path_; }

  // Writes a filler file until not one byte more fits.
  void Fill() {
    const int fd = ::open((path_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> block(1 << 16, 'f');
    for (size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) <= 0) size /= 2;
    }
    ::close(fd);
  }
  void FreeUp() { ::unlink((path_ / kFiller).c_str()); }
  // Bytes still free to an unprivileged writer.
  uint64_t FreeBytes() const {
    struct statvfs st {};
    return ::statvfs(path_.c_str(), &st) == 0 ? uint64_t{st.f_bavail} * st.f_frsize : 0;
  }

 private:
  static constexpr const char* kFiller = "filler";
  static std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

  std::filesystem::path path_;
  int origin_ = -1;
  bool entered_ = false;
  std::string unavailable_;
};

}  // namespace pv::testsupport
