#include "Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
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
#include <limits>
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

namespace {

// Text of an address as it is written (an IPv6 scope by its interface name).
std::string AddressText(const Address& address) {
  char text[NI_MAXHOST] = "";
  if (getnameinfo(address.get(), address.length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return text;
}

// The addresses of both families in turns, each family in the order given,
// beginning with the family of the first: a family whose path drops everything
// costs the other one attempt delay, not the whole time-out.
std::vector<Address> Interleaved(const std::vector<Address>& addresses) {
  if (addresses.empty()) return {};
  std::vector<Address> first, other;
  for (const Address& a : addresses) (a.family == addresses.front().family ? first : other).push_back(a);
  std::vector<Address> order;
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

// A connect under way to one address.
struct Attempt {
  std::string address;
  std::shared_ptr<SocketHandle> socket;
};

// Starts a non-blocking connect to `remote` from the local address of its family,
// when one is given. `done` tells a connect that completed at once.
SocketResult StartConnect(const ConnectParams& params, const Address& remote, const std::vector<Address>& local,
                          std::shared_ptr<SocketHandle>& out, bool& done) {
  done = false;
  const int fd = ::socket(remote.family, remote.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, remote.protocol);
  if (fd < 0) return Errno(errno, "");
  auto socket = std::make_shared<SocketHandle>(fd);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (params.zero_buffers) {
    const int zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero);
  }
  if (!local.empty()) {
    const auto bind_to =
        std::find_if(local.begin(), local.end(), [&](const Address& a) { return a.family == remote.family; });
    if (bind_to == local.end()) return Failure("Bound address " + params.bound_ip + " does not fit " + params.host);
    if (::bind(fd, bind_to->get(), bind_to->length) != 0) return Errno(errno, "");
  }
  if (::connect(fd, remote.get(), remote.length) == 0) {
    done = true;
  } else if (errno != EINPROGRESS) {
    return Errno(errno, "");
  }
  out = std::move(socket);
  return {};
}

// The outcome of a connect that has ended, asked of the socket.
SocketResult ConnectOutcome(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return Errno(errno, "");
  if (error != 0) return Errno(error, "");
  return {};
}

// The connected socket made ready for use: blocking, with the send time-out.
SocketResult Ready(const ConnectParams& params, int fd) {
  if (params.send_timeout_ms > 0) {
    const timeval tv{params.send_timeout_ms / 1000, (params.send_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (!SetBlocking(fd, true)) return Errno(errno, "");
  return {};
}

// What every address that failed did, each named unless the host was that
// address itself; the error number of the last that gave one.
class Failures {
 public:
  explicit Failures(std::string host) : host_(std::move(host)) {}
  void Add(const std::string& address, const SocketResult& r) {
    if (r.error != 0) error_ = r.error;
    text_ += (text_.empty() ? "" : "; ") + (address == host_ ? r.message : address + ": " + r.message);
  }
  SocketResult Result() const { return {error_, text_.empty() ? "No address for " + host_ : text_}; }

 private:
  std::string host_;
  std::string text_;
  int error_ = 0;
};

}  // namespace

SocketResult ConnectTcp(const ConnectParams& params, int wake_fd, std::shared_ptr<SocketHandle>& out,
                        LookupHold& hold) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(params.timeout_ms);
  std::vector<Address> remote;
  if (auto r = ResolveHost(params.host, params.port, false, wake_fd, deadline, remote, hold); !r.ok()) return r;
  std::vector<Address> local;
  LookupHold local_hold;  // a bound address is rarely a name: not kept
  if (!params.bound_ip.empty())
    if (auto r = ResolveHost(params.bound_ip, 0, true, wake_fd, deadline, local, local_hold); !r.ok()) return r;

  const std::vector<Address> order = Interleaved(remote);
  // Each address starts while the ones before it are still pending, so that
  // even the last has its share of the time left.
  const long long share = MsLeft(deadline) / static_cast<long long>(std::max<size_t>(1, order.size()));
  const auto stagger = std::chrono::milliseconds(std::min<long long>(kAttemptDelayMs, share));
  Failures failures(params.host);
  std::vector<Attempt> pending;
  size_t next = 0;
  auto next_start = Clock::now();
  for (;;) {
    while (next < order.size() && (pending.empty() || Clock::now() >= next_start) && MsLeft(deadline) > 0) {
      Attempt attempt{AddressText(order[next]), nullptr};
      bool done = false;
      SocketResult r = StartConnect(params, order[next++], local, attempt.socket, done);
      if (r.ok() && done) r = Ready(params, attempt.socket->fd());
      if (r.ok() && done) {
        out = std::move(attempt.socket);
        return {};
      }
      if (!r.ok()) {
        failures.Add(attempt.address, r);
        continue;
      }
      pending.push_back(std::move(attempt));
      next_start = Clock::now() + stagger;
    }
    if (pending.empty()) break;

    std::vector<pollfd> fds;
    for (const Attempt& a : pending) fds.push_back({a.socket->fd(), POLLOUT, 0});
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    const auto until = next < order.size() ? std::min(next_start, deadline) : deadline;
    if (::poll(fds.data(), fds.size(), MsLeft(until)) < 0 && errno != EINTR) {
      const SocketResult r = Errno(errno, "");
      for (const Attempt& a : pending) failures.Add(a.address, r);
      return failures.Result();
    }
    // A connect that has completed is taken even when the wake came with it:
    // the caller decides what it serves.
    std::vector<Attempt> still_pending;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!(fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        still_pending.push_back(std::move(pending[i]));
        continue;
      }
      SocketResult r = ConnectOutcome(pending[i].socket->fd());
      if (r.ok()) r = Ready(params, pending[i].socket->fd());
      if (r.ok()) {
        out = std::move(pending[i].socket);
        return {};  // the others are closed with their attempts
      }
      failures.Add(pending[i].address, r);
      next_start = Clock::now();  // a failed address hands its turn on at once
    }
    pending = std::move(still_pending);
    if (wake_fd >= 0 && (fds.back().revents & POLLIN)) return Failure("Connect abandoned: the connection was closed.");
    if (MsLeft(deadline) == 0) {
      for (const Attempt& a : pending) failures.Add(a.address, Failure("Connect timed out."));
      pending.clear();
      break;
    }
  }
  for (; next < order.size(); ++next)
    failures.Add(AddressText(order[next]), Failure("not tried: the connect time-out had passed."));
  return failures.Result();
}

int KeepAliveSeconds(int ms) { return ms <= 1000 ? 1 : ms / 1000 + (ms % 1000 != 0); }

int KeepAliveDeadMs(const KeepAlive& keep_alive) {
  const int64_t ms =
      (int64_t{KeepAliveSeconds(keep_alive.time_ms)} + kKeepAliveProbes * int64_t{KeepAliveSeconds(keep_alive.interval_ms)}) *
      1000;
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));  // the kernel's limit
}

SocketResult ApplyKeepAlive(int fd, const KeepAlive& keep_alive) {
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
    return Failure("SetSockopt KeepAlive Error!");
  bool ok;
  if (keep_alive.enabled) {
    const int idle = KeepAliveSeconds(keep_alive.time_ms);
    const int interval = KeepAliveSeconds(keep_alive.interval_ms);
    const int count = kKeepAliveProbes;
    const int dead_ms = KeepAliveDeadMs(keep_alive);
    ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &dead_ms, sizeof dead_ms) == 0;
  } else {
    // A connection handed on from a session with keep-alive on keeps none of its limit.
    const int zero = 0;
    ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &zero, sizeof zero) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &zero, sizeof zero) == 0;
  }
  if (!ok) return Failure("WSAIoctl KeepAlive Error!");
  return {};
}

}  // namespace pv::portlink
