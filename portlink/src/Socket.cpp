#include "Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "Resolver.h"

namespace pv::portlink {
namespace {

SocketResult Errno(int error, const std::string& what) {
  return {error, what + std::strerror(error) + " (" + std::to_string(error) + ")"};
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

using Clock = std::chrono::steady_clock;

// Waits for the connecting socket; the wake descriptor abandons the wait.
SocketResult WaitConnected(int fd, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    const int left = MsLeft(deadline);
    if (left == 0) return Failure("Connect timed out.");
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const int rc = poll(fds, wake_fd >= 0 ? 2 : 1, left);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Errno(errno, "");
    }
    if (rc == 0) return Failure("Connect timed out.");
    // A connect that has completed is kept: the caller decides what it serves.
    if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) && wake_fd >= 0 && (fds[1].revents & POLLIN))
      return Failure("Connect abandoned: the connection was closed.");
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return Errno(errno, "");
    if (error != 0) return Errno(error, "");
    return {};
  }
}

}  // namespace

SocketHandle::~SocketHandle() { ::close(fd_); }

void SocketHandle::Shutdown() {
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void SocketHandle::Abort() {
  shut_ = true;
  // Dissolving the association resets the connection now, whoever still holds
  // the descriptor, and wakes every thread blocked on it. Made as a plain system
  // call: ThreadSanitizer takes a connect for a change of the descriptor that
  // races with the sends it wakes.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::syscall(SYS_connect, fd_, &unspecified, sizeof unspecified);
  ::shutdown(fd_, SHUT_RDWR);
}

void SocketHandle::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool SocketHandle::Alive() {
  if (shut_ || dead_) return false;
  uint8_t probe;
  const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  dead_ = true;
  return false;
}

SocketResult SocketHandle::SendAll(std::span<const uint8_t> bytes, size_t& sent) {
  sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    dead_ = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Failure("The peer takes no data: connection stalled.");
    if (shut_) return Failure("Not Connected");
    return Errno(n < 0 ? errno : EPIPE, "");
  }
  return {};
}

SocketResult SocketHandle::SendSome(std::span<const uint8_t> bytes, size_t& sent) {
  sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (shut_) return Failure("Not Connected");
    return Errno(n < 0 ? errno : EPIPE, "");
  }
  return {};
}

SocketResult SocketHandle::Receive(std::span<uint8_t> buffer, size_t& received) {
  received = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      received = size_t(n);
      return {};
    }
    if (n < 0 && errno == EINTR) continue;
    dead_ = true;
    if (n == 0 || shut_) return {};  // closed by the peer or by us
    return Errno(errno, "");
  }
}

short SocketHandle::Poll(short events, int timeout_ms) const {
  pollfd fds{fd_, events, 0};
  return ::poll(&fds, 1, timeout_ms) > 0 ? fds.revents : 0;
}

namespace {

// Sequence numbers handed to the kernel and not acknowledged by the peer (a FIN
// counts as one); none when the kernel cannot tell.
std::optional<size_t> OutQueue(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return size_t(n);
}

}  // namespace

size_t SocketHandle::Unacknowledged() const { return OutQueue(fd_).value_or(0); }

bool SocketHandle::AllAcknowledged() const { return OutQueue(fd_) == size_t{0}; }

bool SocketHandle::Ended() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE;
}

size_t SocketHandle::Pending() const {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return size_t(n);
}

bool SocketHandle::WaitReadable(int wake_fd) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    const int rc = poll(fds, wake_fd >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0 && !(fds[0].revents) && (fds[1].revents & POLLIN)) {
      uint64_t signals;
      [[maybe_unused]] auto n = ::read(wake_fd, &signals, sizeof signals);
      return false;
    }
    return true;  // readable, or failed: the read that follows tells which
  }
}

bool SocketHandle::DiscardInput(size_t count) {
  uint8_t scrap[16384];
  while (count > 0) {
    const ssize_t n = ::recv(fd_, scrap, std::min(count, sizeof scrap), MSG_DONTWAIT);
    if (n > 0) {
      count -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

SocketResult ConnectTcp(const ConnectParams& params, int wake_fd, std::shared_ptr<SocketHandle>& out,
                        LookupHold& hold) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(params.timeout_ms);
  std::vector<Address> remote;
  if (auto r = ResolveHost(params.host, params.port, false, wake_fd, deadline, remote, hold); !r.ok()) return r;
  std::vector<Address> local;
  LookupHold local_hold;  // a bound address is rarely a name: not kept
  if (!params.bound_ip.empty())
    if (auto r = ResolveHost(params.bound_ip, 0, true, wake_fd, deadline, local, local_hold); !r.ok()) return r;

  SocketResult last = Failure("No address for " + params.host);
  for (const Address& ai : remote) {
    const int fd = ::socket(ai.family, ai.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.protocol);
    if (fd < 0) {
      last = Errno(errno, "");
      continue;
    }
    auto handle = std::make_shared<SocketHandle>(fd);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (params.zero_buffers) {
      const int zero = 0;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero);
    }
    if (!local.empty()) {
      const auto bind_to = std::find_if(local.begin(), local.end(), [&](const Address& a) { return a.family == ai.family; });
      if (bind_to == local.end()) {
        last = Failure("Bound address " + params.bound_ip + " does not fit " + params.host);
        continue;
      }
      if (::bind(fd, bind_to->get(), bind_to->length) != 0) {
        last = Errno(errno, "");
        continue;
      }
    }
    if (::connect(fd, ai.get(), ai.length) != 0) {
      if (errno != EINPROGRESS) {
        last = Errno(errno, "");
        continue;
      }
      last = WaitConnected(fd, wake_fd, deadline);
      if (!last.ok()) continue;
    }
    if (params.send_timeout_ms > 0) {
      const timeval tv{params.send_timeout_ms / 1000, (params.send_timeout_ms % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (!SetBlocking(fd, true)) {
      last = Errno(errno, "");
      continue;
    }
    out = std::move(handle);
    return {};
  }
  return last;
}

int KeepAliveSeconds(int ms) { return ms <= 1000 ? 1 : ms / 1000 + (ms % 1000 != 0); }

SocketResult ApplyKeepAlive(int fd, const KeepAlive& keep_alive) {
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
    return Failure("SetSockopt KeepAlive Error!");
  bool ok;
  if (keep_alive.enabled) {
    const int idle = KeepAliveSeconds(keep_alive.time_ms);
    const int interval = KeepAliveSeconds(keep_alive.interval_ms);
    const int count = kKeepAliveProbes;
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
  } else {
    const int zero = 0;
    ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &zero, sizeof zero) == 0;
  }
  if (!ok) return Failure("WSAIoctl KeepAlive Error!");
  return {};
}

}  // namespace pv::portlink
