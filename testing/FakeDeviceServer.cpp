/*
 * Runs a TCP server on one background thread that serves a single connection at a time and
 * collects what arrives. The thread polls the listener, the current connection and a wake pipe.
 * Methods that change which descriptors it has to watch do so under mutex_ and then write to the
 * pipe, so that the poll starts over with the new set. cv_ is notified on accepts, arriving bytes
 * and closed connections, which is what the waiting helpers sleep on.
 */
#include "FakeDeviceServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pv::testing {
namespace {

// send may take only part of the bytes, so this repeats from where it stopped. MSG_NOSIGNAL turns
// a write to a closed connection into an error instead of a SIGPIPE that would end the test
// process; such an error ends the loop silently.
void SendAllBlocking(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

FakeDeviceServer::FakeDeviceServer(const std::string& host) : host_(host) {
  // Non-blocking on both ends: the draining loop in Run ends when the pipe is empty, and Poke
  // cannot hang on a full one.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  OpenListener();
  thread_ = std::thread([this] { Run(); });
}

FakeDeviceServer::~FakeDeviceServer() {
  {
    // stop_ is set before the poke, so the woken thread is sure to see it. The descriptors are
    // closed only after the join, when nothing polls them any more.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  Poke();
  thread_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Runs before the thread exists or with mutex_ held, since it writes listen_fd_ and port_.
void FakeDeviceServer::OpenListener() {
  const bool v6 = host_.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Lets Listen bind the same port again while earlier connections on it still linger.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port_);
    ::inet_pton(AF_INET6, host_.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port_);
    ::inet_pton(AF_INET, host_.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
  }
  // port_ starts at 0, which lets the kernel pick a port. Reading the choice back makes Port()
  // valid and gives a later Listen the same number.
  socklen_t got = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &got);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listen_fd_ = fd;
}

// The byte's value has no meaning. A failed write to a full pipe can be ignored, because the bytes
// already in it wake the poll.
void FakeDeviceServer::Poke() {
  const char b = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

void FakeDeviceServer::Refuse() {
  {
    std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) {
      // close alone leaves the socket listening while the serving thread's poll
      // still holds it, so a connect right after Refuse could be accepted;
      // shutdown stops the listening at once.
      ::shutdown(listen_fd_, SHUT_RDWR);
      ::close(listen_fd_);
    }
    listen_fd_ = -1;
  }
  Poke();
}

void FakeDeviceServer::Listen() {
  {
    std::lock_guard lock(mutex_);
    if (listen_fd_ < 0) OpenListener();
  }
  Poke();
}

void FakeDeviceServer::SetGreeting(Bytes bytes) {
  std::lock_guard lock(mutex_);
  greeting_ = std::move(bytes);
}

void FakeDeviceServer::SetEcho(bool on) {
  std::lock_guard lock(mutex_);
  echo_ = on;
}

// Run leaves a paused connection out of its poll. Arriving bytes then stay in the kernel until its
// buffers fill up, and a close by the client goes unnoticed until reading resumes.
void FakeDeviceServer::PauseReading(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  Poke();
}

bool FakeDeviceServer::Send(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (conn_fd_ < 0) return false;
  SendAllBlocking(conn_fd_, bytes);
  // True means that there was a connection, not that the bytes arrived.
  return true;
}

// The caller holds mutex_.
void FakeDeviceServer::CloseCurrentLocked(bool reset) {
  if (conn_fd_ < 0) return;
  if (reset) {
    // Lingering switched on with zero seconds makes close discard unsent data and send a RST.
    const linger lg{1, 0};
    ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    ::shutdown(conn_fd_, SHUT_WR);
  }
  ::close(conn_fd_);
  conn_fd_ = -1;
  cv_.notify_all();
}

void FakeDeviceServer::Reset() {
  {
    std::lock_guard lock(mutex_);
    CloseCurrentLocked(true);
  }
  Poke();
}

void FakeDeviceServer::CloseGracefully() {
  {
    std::lock_guard lock(mutex_);
    CloseCurrentLocked(false);
  }
  Poke();
}

size_t FakeDeviceServer::AcceptCount() const {
  std::lock_guard lock(mutex_);
  return accepts_.size();
}

std::vector<std::chrono::steady_clock::time_point> FakeDeviceServer::AcceptTimes() const {
  std::lock_guard lock(mutex_);
  return accepts_;
}

bool FakeDeviceServer::HasConnection() const {
  std::lock_guard lock(mutex_);
  return conn_fd_ >= 0;
}

// The condition is checked before sleeping, so a count already reached returns at once; on timeout
// the result is false.
bool FakeDeviceServer::WaitForAccepts(size_t count, Ms timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return accepts_.size() >= count; });
}

// Also true before the first client has connected, so wait for the accept first.
bool FakeDeviceServer::WaitForNoConnection(Ms timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return conn_fd_ < 0; });
}

FakeDeviceServer::Bytes FakeDeviceServer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void FakeDeviceServer::ClearReceived() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

bool FakeDeviceServer::WaitForReceivedSize(size_t count, Ms timeout) const {
  return WaitForReceived([count](const Bytes& b) { return b.size() >= count; }, timeout);
}

// `done` runs with mutex_ held and must not call this object's locking methods, or it deadlocks.
bool FakeDeviceServer::WaitForReceived(const std::function<bool(const Bytes&)>& done, Ms timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return done(received_); });
}

realcom::Decoded FakeDeviceServer::ReceivedRealCom() const { return realcom::DecodeFromHost(Received()); }

void FakeDeviceServer::Run() {
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    int listen_fd, conn_fd;
    {
      // Works on a snapshot, so that the poll below can sleep without holding the mutex.
      std::lock_guard lock(mutex_);
      if (stop_) return;
      listen_fd = listen_fd_;
      conn_fd = paused_ ? -1 : conn_fd_;
    }
    fds[count++] = {wake_[0], POLLIN, 0};
    if (listen_fd >= 0) fds[count++] = {listen_fd, POLLIN, 0};
    if (conn_fd >= 0) fds[count++] = {conn_fd, POLLIN, 0};
    // After EINTR the revents are still zero, so the loop below does nothing and the poll is
    // repeated.
    if (::poll(fds, count, -1) < 0 && errno != EINTR) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == wake_[0]) {
        char scrap[64];
        // Unless drained, the pipe would stay readable and the poll would never sleep again.
        while (::read(wake_[0], scrap, sizeof scrap) > 0) {
        }
        continue;
      }
      std::lock_guard lock(mutex_);
      // The state may have changed since the snapshot: Refuse sets the member to -1, and a client
      // accepted earlier in this pass replaces the connection. Events of the old descriptors no
      // longer match and are skipped.
      if (fds[i].fd == listen_fd && listen_fd == listen_fd_) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A device server serves one client: a newer one replaces the old.
        CloseCurrentLocked(false);
        conn_fd_ = fd;
        accepts_.push_back(std::chrono::steady_clock::now());
        // Sent under the mutex, so the greeting goes out ahead of bytes from Send.
        if (!greeting_.empty()) SendAllBlocking(fd, greeting_);
        cv_.notify_all();
      } else if (fds[i].fd == conn_fd && conn_fd == conn_fd_) {
        // Must not block, as the mutex is held. Zero bytes means the client has closed; errors
        // other than EAGAIN and EINTR end the connection too.
        const ssize_t n = ::recv(conn_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
          if (echo_) SendAllBlocking(conn_fd, std::span(buffer.data(), size_t(n)));
          cv_.notify_all();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(conn_fd_);
          conn_fd_ = -1;
          cv_.notify_all();
        }
      }
    }
  }
}

}  // namespace pv::testing
