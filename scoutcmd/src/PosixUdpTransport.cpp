/*
 * Sends and receives UDP datagrams over IPv4 sockets, one per distinct port. Open creates the
 * sockets and an eventfd and starts one thread, which waits on all of them and hands each datagram
 * of at most frame size to the sink. Close wakes that thread through the eventfd, joins it and
 * only then closes the descriptors. The sink therefore runs on the receive thread and must not
 * call Close, which would wait for its own thread.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "CmdTypesUtils.h"
#include "UdpTransport.h"

namespace pv::scout {
namespace {

std::string ErrnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The interface index that holds `address`, 0 when none does.
unsigned InterfaceOf(in_addr address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  // Stops at the first match. A result of 0 in the packet info leaves the choice of interface to
  // the kernel's routing.
  for (ifaddrs* it = list; it && !index; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr != address.s_addr) continue;
    std::string name = it->ifa_name;
    name = name.substr(0, name.find(':'));  // an alias label names its device before ':'
    index = if_nametoindex(name.c_str());
  }
  freeifaddrs(list);
  return index;
}

class PosixUdpTransport final : public IUdpTransport {
 public:
  ~PosixUdpTransport() override { Close(); }

  std::string Open(const std::vector<Binding>& bindings, uint16_t defaultPort, DatagramSink sink) override {
    std::lock_guard lock(mutex_);
    // A second Open succeeds without effect: the bindings and sink of the first one stay in force.
    if (open_) return {};
    std::vector<uint16_t> ports;
    for (const Binding& b : bindings)
      if (std::find(ports.begin(), ports.end(), b.port) == ports.end()) ports.push_back(b.port);
    if (ports.empty()) ports.push_back(defaultPort);

    std::vector<Socket> sockets;
    for (uint16_t port : ports) {
      Socket s{-1, port};
      if (std::string error = OpenSocket(port, s.fd); !error.empty()) {
        // Opening is all or nothing, so the sockets already made are closed before the error is
        // returned.
        for (Socket& opened : sockets) ::close(opened.fd);
        return error;
      }
      sockets.push_back(s);
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      for (Socket& opened : sockets) ::close(opened.fd);
      return ErrnoText("Cannot create the listener's wake-up event", error);
    }
    sockets_ = std::move(sockets);
    wake_fd_ = wake;
    open_ = true;
    // The thread works on its own copy of the socket list and never takes mutex_ itself, so Close
    // can empty sockets_ while it is still running.
    receiver_ = std::thread([this, fds = sockets_, wake, sink = std::move(sink)] {
      ReceiveLoop(fds, wake, sink);
    });
    return {};
  }

  void Close() override {
    // The state is moved out under the lock, but the join happens after the lock is released.
    // Joining with the lock held would deadlock if the sink were waiting for it in SendTo or
    // IsOpen.
    std::thread receiver;
    std::vector<Socket> sockets;
    int wake = -1;
    {
      std::lock_guard lock(mutex_);
      if (!open_) return;
      open_ = false;
      receiver = std::move(receiver_);
      sockets = std::move(sockets_);
      sockets_.clear();
      wake = wake_fd_;
      wake_fd_ = -1;
    }
    // An eventfd accepts only writes of 8 bytes; the nonzero count makes it readable and ends the
    // poll.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
    if (receiver.joinable()) receiver.join();
    // The receive thread has gone: nobody waits on these descriptors any more.
    for (Socket& s : sockets) ::close(s.fd);
    ::close(wake);
  }

  bool IsOpen() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }

  std::string SendTo(const std::string& destIP, uint16_t destPort, std::span<const uint8_t> data,
                     const std::optional<Binding>& source) override {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(destPort);
    if (inet_pton(AF_INET, destIP.c_str(), &dest.sin_addr) != 1) return "Invalid IPv4 address: " + destIP;

    std::lock_guard lock(mutex_);  // keeps the socket from being closed under the send
    if (!open_ || sockets_.empty()) return "The UDP listener is not open";
    // The first socket serves when no source is given or no socket has the source's port.
    int fd = sockets_.front().fd;
    if (source)
      for (const Socket& s : sockets_)
        if (s.port == source->port) fd = s.fd;

    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The control buffer is read as a cmsghdr, so it needs that type's alignment, and CMSG_SPACE
    // includes the padding.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (source) {
      in_pktinfo info{};
      if (inet_pton(AF_INET, source->ip.c_str(), &info.ipi_spec_dst) != 1)
        return "Invalid IPv4 address: " + source->ip;
      // The interface makes a limited broadcast leave through the binding's own
      // link; the address makes it the datagram's source.
      info.ipi_ifindex = static_cast<int>(InterfaceOf(info.ipi_spec_dst));
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&msg);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0)
      return ErrnoText("Sending to " + destIP + ":" + std::to_string(destPort) +
                           (source ? " from " + source->ip : std::string()) + " failed",
                       errno);
    return {};
  }

 private:
  struct Socket {
    int fd;
    uint16_t port;
  };

  static std::string OpenSocket(uint16_t port, int& fd) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoText("Cannot create the UDP listener", errno);
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // Binding to a single unicast address would keep broadcast datagrams from arriving on Linux.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int error = errno;
      ::close(fd);
      fd = -1;
      return ErrnoText("Cannot open the UDP listener on port " + std::to_string(port), error);
    }
    return {};
  }

  static void ReceiveLoop(const std::vector<Socket>& sockets, int wake, const DatagramSink& sink) {
    std::vector<pollfd> fds;
    for (const Socket& s : sockets) fds.push_back({s.fd, POLLIN, 0});
    // The wake-up event stays last: the check below looks at fds.back(), and the receive loop
    // stops one short of it.
    fds.push_back({wake, POLLIN, 0});
    // One byte more than a frame: MSG_TRUNC reports the true size of anything longer.
    uint8_t buffer[kFrameSize + 1];
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the sockets, so datagrams still queued when Close is called are dropped.
      if (fds.back().revents) return;
      for (size_t i = 0; i + 1 < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // poll may report a datagram that the kernel then discards, for example for a bad
        // checksum; without MSG_DONTWAIT, recv could then block and Close would wait with it.
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
        // With MSG_TRUNC a 1500-byte datagram returns 1500 although only 209 bytes were copied, so
        // it is dropped here and the span never exceeds the buffer. An empty datagram gives 0 and
        // does reach the sink.
        if (n < 0 || static_cast<size_t>(n) > kFrameSize) continue;
        try {
          sink(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        } catch (...) {
          // A datagram that cannot be handled is dropped; the listener goes on.
        }
      }
    }
  }

  // Guards all the fields below.
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<Socket> sockets_;
  int wake_fd_ = -1;
  std::thread receiver_;
};

}  // namespace

std::unique_ptr<IUdpTransport> MakePosixUdpTransport() { return std::make_unique<PosixUdpTransport>(); }

}  // namespace pv::scout
