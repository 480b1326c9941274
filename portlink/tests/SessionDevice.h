// A device server for tests of sessions: it keeps every connection apart (the
// bytes each one brought, whether it has ended and how), notes how many
// connections stood at once, and can stop reading, resume, read at a slow pace,
// reset, refuse new connections, and talk while the client sends: echo what it
// reads (reading on only once the echo has gone, as a device with flow control
// does), trickle 64 bytes every 5 ms, or send RealCom reports every 20 ms. Like
// a real device, one whose own send fails (the client reset the connection)
// drops that connection at once, with what it had not read yet.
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
#include <span>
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
    bool reset = false;  // by the client, or here
    int fd = -1;
    Bytes echo;         // read and not yet echoed: reading waits until it has gone
    size_t budget = 0;  // what it may still read until the next tick, at a pace
  };
  enum class Talk { kSilent, kEcho, kTrickle, kReports };

  SessionDevice() {
    uint16_t port = 0;
    listen_fd_ = pv::testing::ListenOnLoopback(port, 64);
    port_ = port;
    listen_at_.sin_family = AF_INET;
    listen_at_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listen_at_.sin_port = htons(port);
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
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SessionDevice(const SessionDevice&) = delete;
  SessionDevice& operator=(const SessionDevice&) = delete;

  int Port() const { return port_; }

  void SetTalk(Talk talk) {
    {
      std::lock_guard lock(mutex_);
      talk_ = talk;
    }
    Poke();
  }
  // At most `bytes` read on each connection every tick (0: all that comes).
  void SetReadPace(size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      pace_ = bytes;
    }
    Poke();
  }
  // New connections are refused until Listen.
  void Refuse() {
    {
      std::lock_guard lock(mutex_);
      if (listen_fd_ < 0) return;
      ::shutdown(listen_fd_, SHUT_RDWR);
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    Poke();
  }
  void Listen() {
    {
      std::lock_guard lock(mutex_);
      if (listen_fd_ >= 0) return;
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&listen_at_), sizeof listen_at_) != 0 ||
          ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("listening again failed");
    }
    Poke();
  }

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
        Drop(link, true);
      }
      cv_.notify_all();
    }
    Poke();
  }

  // Sends a byte on every open connection (the clients' read callbacks run).
  void SendToAll(uint8_t byte) {
    std::lock_guard lock(mutex_);
    SendToAllLocked(std::span<const uint8_t>(&byte, 1));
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
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTick = std::chrono::milliseconds(5);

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
  static bool HardError(ssize_t n) { return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR; }

  static void Drop(Link& link, bool reset) {
    ::close(link.fd);
    link.fd = -1;
    link.ended = true;
    link.reset = reset;
    link.echo.clear();
  }

  // Sends on every open connection; one whose send fails is dropped.
  void SendToAllLocked(std::span<const uint8_t> bytes) {
    for (Link& link : links_)
      if (link.fd >= 0 && !link.ended && HardError(::send(link.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)))
        Drop(link, true);
  }

  void AcceptLocked() {
    const int fd = listen_fd_ < 0 ? -1 : ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    size_t standing = 1;
    for (Link& link : links_) {
      if (!link.ended && link.fd >= 0 && PeerGone(link.fd)) link.ended = true;
      standing += !link.ended;
    }
    most_at_once_ = std::max(most_at_once_, standing);
    links_.push_back({});
    links_.back().fd = fd;
    links_.back().budget = pace_;
  }

  bool ReadableLocked(const Link& link) const { return !paused_ && link.echo.empty() && (pace_ == 0 || link.budget > 0); }

  // Sends what waits to be echoed, as much as the client takes.
  void FlushEcho(Link& link) {
    while (!link.echo.empty()) {
      const ssize_t n = ::send(link.fd, link.echo.data(), link.echo.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (HardError(n)) return Drop(link, true);
      if (n <= 0) return;
      link.echo.erase(link.echo.begin(), link.echo.begin() + n);
    }
  }

  // Reads what waits on the link, within its pace and while its echo goes out;
  // closes it once its client has ended it.
  void Serve(Link& link) {
    uint8_t buffer[65536];
    while (link.fd >= 0 && ReadableLocked(link)) {
      const size_t want = pace_ == 0 ? sizeof buffer : std::min(sizeof buffer, link.budget);
      const ssize_t n = ::recv(link.fd, buffer, want, 0);
      if (n > 0) {
        link.received.insert(link.received.end(), buffer, buffer + n);
        if (pace_ > 0) link.budget -= size_t(n);
        if (talk_ == Talk::kEcho) {
          link.echo.assign(buffer, buffer + n);
          FlushEcho(link);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Drop(link, n < 0);
    }
  }

  // Every tick: the pace's budgets, and what trickles or reports send.
  void TickLocked() {
    static constexpr uint8_t kReports[] = {0x7F, 0x22, 0x7F, 0x26};  // CTS and DSR off
    static const Bytes kTrickle(64, 0x11);
    const auto now = Clock::now();
    if (now < next_tick_) return;
    next_tick_ = now + kTick;
    for (Link& link : links_) link.budget = pace_;
    if (talk_ == Talk::kTrickle) SendToAllLocked(kTrickle);
    if (talk_ == Talk::kReports && ++ticks_ % 4 == 0) SendToAllLocked(kReports);
  }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}};
      std::vector<size_t> which;
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        TickLocked();
        if (talk_ == Talk::kTrickle || talk_ == Talk::kReports || pace_ > 0)
          timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - Clock::now()).count()) + 1;
        fds[1].fd = listen_fd_;
        for (size_t i = 0; i < links_.size(); ++i) {
          const Link& link = links_[i];
          // While paused only the end of a connection is watched, once.
          if (link.fd < 0 || (paused_ && link.ended)) continue;
          short events = POLLRDHUP;
          if (!paused_) events = short((ReadableLocked(link) ? POLLIN | POLLRDHUP : 0) | (link.echo.empty() ? 0 : POLLOUT));
          if (events == 0) continue;
          fds.push_back({link.fd, events, 0});
          which.push_back(i);
        }
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
      if (fds[0].revents & POLLIN) {
        char scrap[64];
        while (::read(wake_[0], scrap, sizeof scrap) > 0) {
        }
      }
      std::lock_guard lock(mutex_);
      if (fds[1].revents & POLLIN) AcceptLocked();
      for (size_t k = 0; k < which.size(); ++k) {
        const short revents = fds[k + 2].revents;
        Link& link = links_[which[k]];
        if (!revents || link.fd < 0) continue;
        if (paused_) {
          link.ended = link.ended || (revents & (POLLRDHUP | POLLHUP | POLLERR));
          continue;
        }
        if (!link.echo.empty()) FlushEcho(link);
        if (link.fd >= 0) Serve(link);
      }
      cv_.notify_all();
    }
  }

  int listen_fd_ = -1;  // -1 while refusing
  sockaddr_in listen_at_{};
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  bool paused_ = false;
  Talk talk_ = Talk::kSilent;
  size_t pace_ = 0;
  Clock::time_point next_tick_{};
  unsigned ticks_ = 0;
  size_t most_at_once_ = 0;
  std::vector<Link> links_;
  std::thread thread_;
};

}  // namespace pv::test
