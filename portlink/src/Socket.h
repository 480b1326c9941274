// The TCP client socket of one connection, on POSIX sockets. A descriptor that
// another thread may be blocked on is never closed under it: Shutdown() wakes
// every blocked user, and the descriptor is closed when the last user lets go.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pv::portlink {

// A failed socket operation: the error number (0 for a failure that is no socket
// error, such as a time-out or a bad address) and its text.
struct SocketResult {
  int error = 0;
  std::string message;
  bool ok() const { return message.empty(); }
};

inline SocketResult Failure(const std::string& message) { return {0, message}; }

// Milliseconds left until `deadline` for a poll: 0 once it has passed.
inline int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
}

class SocketHandle {
 public:
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle();
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  int fd() const { return fd_; }
  // Wakes every thread blocked on the socket and ends the connection.
  void Shutdown();
  // Ends the connection at once with a reset (bytes the peer has not taken are
  // dropped) and wakes every thread blocked on the socket.
  void Abort();
  // Ends the sending side only: a FIN follows the bytes already sent, and a send
  // blocked on the socket wakes with a failure.
  void ShutdownWrite();
  // The peer has closed the connection, or the connection failed.
  void MarkDead() { dead_ = true; }
  bool Dead() const { return dead_; }
  // The session the socket carried has ended: what the device sends from now
  // on is read only to be dropped.
  void EndSession() { session_ended_ = true; }
  bool SessionEnded() const { return session_ended_; }
  // True while the connection stands: not shut down, not failed, and the peer has
  // not closed it (checked without taking any byte off the socket).
  bool Alive();

  // Sends every byte; fails when the peer takes no data for the send time-out
  // that ConnectTcp set (a stalled peer). `sent` gets the bytes handed to the
  // kernel, also when it fails.
  SocketResult SendAll(std::span<const uint8_t> bytes, size_t& sent);
  // Sends what fits without waiting; `sent` gets the count.
  SocketResult SendSome(std::span<const uint8_t> bytes, size_t& sent);
  // Waits until bytes arrive and takes all that are there (at least one), up to
  // the buffer's size. 0 with an empty message: the peer closed the connection.
  SocketResult Receive(std::span<uint8_t> buffer, size_t& received);
  // Waits until the socket has something to read (or has failed): true; or until
  // the eventfd `wake_fd` is signalled: false, with the signal taken.
  bool WaitReadable(int wake_fd);
  // poll() on the socket for `events`, up to `timeout_ms`: the events that came
  // (0 on time-out).
  short Poll(short events, int timeout_ms) const;
  // The kernel holds nothing the peer has not acknowledged: every byte handed
  // to it and, after ShutdownWrite, the FIN. Asked of the kernel, never inferred
  // from the connection having closed.
  bool AllAcknowledged() const;
  // Bytes (and the FIN, once sent) handed to the kernel that the peer has not
  // acknowledged yet. Ask before Abort, which makes the count meaningless.
  size_t Unacknowledged() const;
  // The connection has ended at the kernel (closed or reset).
  bool Ended() const;
  // Number of bytes waiting to be read.
  size_t Pending() const;
  // Drops up to `count` of the bytes that wait to be read, without waiting: a
  // peer that keeps sending cannot keep the caller here. False once the peer's
  // sending side has ended (or the connection failed).
  bool DiscardInput(size_t count);

 private:
  const int fd_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> shut_{false};
  std::atomic<bool> session_ended_{false};
};

struct ConnectParams {
  std::string host;
  int port = 0;
  std::string bound_ip;   // empty: any local address
  int timeout_ms = 0;     // > 0; bounds the name lookup and the connect together
  bool zero_buffers = false;  // SO_SNDBUF and SO_RCVBUF 0 (results unchecked)
  int send_timeout_ms = 0;    // > 0: a send that makes no progress this long fails
};

class LookupHold;

// Connects with a time-out that bounds the name lookup and every address's
// connect together. The addresses of the two families are tried in turns, the
// family of the first address first; each next one starts when the one before
// has failed or has been pending for kAttemptDelayMs (less when the time-out
// would leave the last too little: each gets at least its share), the pending
// ones going on meanwhile. The first to connect is taken and the others are
// closed; a failure names every address tried and why it failed (an address
// given as the host itself is not repeated). `wake_fd` (an eventfd, or -1)
// becoming readable abandons the attempt (unless a connect has completed by
// then), also while a host name is being looked up; `hold` keeps the lookup of
// the host's name for the next attempt when it did not finish. On success `out`
// holds a blocking socket with Nagle off.
constexpr int kAttemptDelayMs = 250;
SocketResult ConnectTcp(const ConnectParams& params, int wake_fd, std::shared_ptr<SocketHandle>& out,
                        LookupHold& hold);

struct KeepAlive {
  bool enabled = true;
  int time_ms = 30000;
  int interval_ms = 100;
};
// The longest keep-alive time and interval the system takes (32767 s).
constexpr int kMaxKeepAliveMs = 32767 * 1000;
// Probes sent before the connection is declared dead (the count that the
// original platform uses and does not let a caller change).
constexpr int kKeepAliveProbes = 10;
// SO_KEEPALIVE on, then either the probe timings or keep-alive off again. With
// keep-alive on, TCP_USER_TIMEOUT is set to KeepAliveDeadMs: the kernel probes
// only while every byte has been acknowledged, and without the user time-out a
// connection with bytes in flight would wait for its retransmission limit
// (about 15 minutes) instead. Fails with "SetSockopt KeepAlive Error!" or
// "WSAIoctl KeepAlive Error!".
SocketResult ApplyKeepAlive(int fd, const KeepAlive& keep_alive);
// Whole seconds for a millisecond setting: rounded up, at least 1.
int KeepAliveSeconds(int ms);
// The time after which a silent device counts as gone, idle or not: the
// keep-alive time and kKeepAliveProbes intervals, in the whole seconds the
// system probes at.
int KeepAliveDeadMs(const KeepAlive& keep_alive);

}  // namespace pv::portlink
