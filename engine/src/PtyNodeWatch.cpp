/*
 * Drains one non-blocking inotify descriptor into a list per watched node and hands those lists to
 * the main loop. A turn begins when the armed wait fires or a posted call runs: ActNow calls the
 * callback, which is to collect the lists with Take and end each node's turn with Done. A read
 * from another thread empties the kernel's queue, so it posts a turn in place of the wake-up it
 * used up. The mutex guards the node lists and the loss flag across threads.
 */
#include "PtyNodeWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>

#include "PtyLinkRecord.h"

namespace pv {
namespace {
constexpr uint32_t kNodeEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
}  // namespace

PtyNodeWatch::PtyNodeWatch(asio::io_context& context) : context_(context), descriptor_(context) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw pty::SystemError("inotify_init1");
  descriptor_.assign(fd_);
}

// Arm needs weak_from_this, which is empty in the constructor, so the first wait starts here, on
// an object a shared_ptr already owns.
void PtyNodeWatch::Start(std::function<void()> act) {
  act_ = std::move(act);
  Arm();
}

void PtyNodeWatch::Close() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
  std::error_code ignored;
  descriptor_.cancel(ignored);
  descriptor_.close(ignored);
}

int PtyNodeWatch::Add(const std::string& path) {
  std::lock_guard lock(mutex_);
  const int wd = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, path.c_str(), kNodeEvents);
  if (wd < 0) throw pty::SystemError("inotify_add_watch " + path);
  // Still under the lock: a read between adding the watch and this entry would discard the new
  // node's reports as unknown.
  nodes_[wd] = {};
  return wd;
}

void PtyNodeWatch::Remove(int wd) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 && nodes_.erase(wd) > 0) ::inotify_rm_watch(fd_, wd);
}

bool PtyNodeWatch::Pending(int wd) {
  std::lock_guard lock(mutex_);
  if (ReadLocked()) PostAct();
  // After a loss any node may have missed reports, so all count as pending until Take.
  if (lost_) return true;
  const auto it = nodes_.find(wd);
  return it != nodes_.end() && (it->second.acting || it->second.put_back || !it->second.masks.empty());
}

PtyNodeWatch::Reports PtyNodeWatch::Take() {
  std::lock_guard lock(mutex_);
  ReadLocked();
  Reports reports;
  reports.lost = std::exchange(lost_, false);
  for (auto& [wd, node] : nodes_) {
    // After a loss even nodes with empty lists go out, so that their ports can ask the kernel.
    if (!reports.lost && node.masks.empty() && !node.put_back) continue;
    node.acting = true;
    node.put_back = false;
    reports.masks[wd] = std::move(node.masks);
    node.masks.clear();
  }
  return reports;
}

std::vector<uint32_t> PtyNodeWatch::TakeMore(int wd) {
  std::lock_guard lock(mutex_);
  // Other nodes' reports read here wait for the loop like those a writer reads.
  if (ReadLocked()) PostAct();
  const auto it = nodes_.find(wd);
  return it == nodes_.end() ? std::vector<uint32_t>() : std::exchange(it->second.masks, {});
}

std::vector<uint32_t> PtyNodeWatch::AwaitMore(int wd, std::chrono::microseconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  for (;;) {
    std::vector<uint32_t> more = TakeMore(wd);
    const auto left = deadline - std::chrono::steady_clock::now();
    // The wake-up may have been for another node, so the loop waits again for the time left: 1.5
    // ms becomes 0 s and 1500000 ns.
    if (!more.empty() || left <= left.zero() || fd_ < 0) return more;
    // Without the lock: a writer asking meanwhile is not held up.
    pollfd p{fd_, POLLIN, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::ppoll(&p, 1, &timeout, nullptr);
  }
}

void PtyNodeWatch::PutBack(int wd, std::vector<uint32_t> masks) {
  std::lock_guard lock(mutex_);
  if (const auto it = nodes_.find(wd); it != nodes_.end()) {
    // If B of a taken A, B goes back and C was read since, the list becomes B, C.
    masks.insert(masks.end(), it->second.masks.begin(), it->second.masks.end());
    it->second.masks = std::move(masks);
    it->second.put_back = true;
  }
  PostAct();
}

void PtyNodeWatch::Done(int wd) {
  std::lock_guard lock(mutex_);
  if (const auto it = nodes_.find(wd); it != nodes_.end()) it->second.acting = false;
}

void PtyNodeWatch::ActNow() {
  // Cleared before acting, so that reports read during the callback can post another turn.
  posted_ = false;
  if (act_) act_();
}

bool PtyNodeWatch::ReadLocked() {
  if (fd_ < 0) return false;
  bool came = false;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return came;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Tested before the lookup: an overflow event carries watch descriptor -1, which matches no
      // node.
      if (event->mask & IN_Q_OVERFLOW) {
        lost_ = came = true;
      } else if (const auto it = nodes_.find(event->wd); it != nodes_.end() && (event->mask & kNodeEvents)) {
        it->second.masks.push_back(event->mask);
        came = true;
      }
    }
  }
}

// Reports read off the loop (by a writer) no longer wake the loop's wait on the
// descriptor: the loop is told instead.
void PtyNodeWatch::PostAct() {
  if (posted_.exchange(true)) return;
  asio::post(context_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ActNow();
  });
}

void PtyNodeWatch::Arm() {
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, [weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->ActNow();
      self->Arm();
    }
  });
}

}  // namespace pv
