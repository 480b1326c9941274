// A device server for tests of sessions: it keeps every connection apart (the
// bytes each one brought, when it was accepted, whether it has ended), notes how
// many connections stood at once, and can stop reading, resume and reset.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Loopback.h"

namespace pv::test {

class SessionDevice {
 public:
  using Bytes = std::vector<uint8_t>;

  struct Link {
    Bytes received;
    bool ended = false;  // the client ended it (FIN or reset), or it was reset here
    int fd = -1;
  };

  SessionDevice() {
    uint16_t port = 0;
    listen_fd_ = pv::testing::ListenOnLoopback(port, 64);
    port_ = port;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { Run(); });
  }
  ~SessionDevice() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    Poke();
    thread_.join();
    for (Link& link : links_)
      if (link.fd >= 0) ::close(link.fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SessionDevice(const SessionDevice&) = delete;
  SessionDevice& operator=(const SessionDevice&) = delete;

  int Port() const { return port_; }

  void PauseReading(bool paused) {
    {
      std::lock_guard lock(mutex_);
      paused_ = paused;
    }
    Poke();
  }
  // Ends every open connection with a reset.
  void ResetAll() {
    {
      std::lock_guard lock(mutex_);
      for (Link& link : links_) {
        if (link.fd < 0) continue;
        const linger abort{1, 0};
        ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(link.fd);
        link.fd = -1;
        link.ended = true;
      }
      cv_.notify_all();
    }
    Poke();
  }

  // Sends a byte on every open connection (the clients' read callbacks run).
  void SendToAll(uint8_t byte) {
    std::lock_guard lock(mutex_);
    for (const Link& link : links_)
      if (link.fd >= 0 && !link.ended) ::send(link.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  std::vector<Link> Links() const {
    std::lock_guard lock(mutex_);
    return links_;
  }
  // The most connections that stood at once, as seen when each was accepted.
  size_t MostAtOnce() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }
  bool WaitFor(const std::function<bool(const std::vector<Link>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(links_); });
  }

 private:
  void Poke() {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }

  // A connection whose client has sent its FIN or a reset counts as ended, also
  // while bytes before the FIN wait unread.
  static bool PeerGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  void Accept() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    size_t standing = 1;
    for (Link& link : links_) {
      if (!link.ended && link.fd >= 0 && PeerGone(link.fd)) link.ended = true;
      standing += !link.ended;
    }
    most_at_once_ = std::max(most_at_once_, standing);
    links_.push_back({{}, false, fd});
    cv_.notify_all();
  }

  // Reads what waits on the link; closes it once its client has ended it.
  void Serve(Link& link) {
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(link.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        link.received.insert(link.received.end(), buffer, buffer + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      ::close(link.fd);
      link.fd = -1;
      link.ended = true;
      return;
    }
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      std::vector<size_t> which;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        for (size_t i = 0; i < links_.size(); ++i) {
          const Link& link = links_[i];
          // While paused only the end of a connection is watched, once.
          if (link.fd < 0 || (paused_ && link.ended)) continue;
          fds.push_back({link.fd, short(paused_ ? POLLRDHUP : (POLLIN | POLLRDHUP)), 0});
          which.push_back(i);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        char scrap[64];
        while (::read(wake_[0], scrap, sizeof scrap) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) Accept();
      std::lock_guard lock(mutex_);
      for (size_t k = 0; k < which.size(); ++k) {
        const short revents = fds[k + 2].revents;
        Link& link = links_[which[k]];
        if (!revents || link.fd < 0) continue;
        if (paused_) {
          link.ended = true;
        } else {
          Serve(link);
        }
      }
      cv_.notify_all();
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  bool paused_ = false;
  size_t most_at_once_ = 0;
  std::vector<Link> links_;
  std::thread thread_;
};

}  // namespace pv::test
