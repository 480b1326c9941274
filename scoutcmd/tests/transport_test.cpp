// The POSIX listener on loopback: what reaches the sink, failures to open, the
// source of a send, and a clean close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "CmdTypesUtils.h"
#include "UdpTransport.h"

namespace pv::scout {
namespace {

using namespace std::chrono_literals;

// Owns its descriptor and closes it on destruction, which also frees the port. It must not be
// copied, as both copies would close the same descriptor.
struct Socket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~Socket() { close(fd); }
  // With port 0 the kernel picks a free port, so the real number is read back with getsockname. A
  // result of 0 means that the bind failed.
  uint16_t Bind(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void SendTo(uint16_t port, const std::vector<uint8_t>& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

// The socket is closed on return, which releases the port for the transport to open.
uint16_t FreePort() {
  Socket s;
  return s.Bind();
}

struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<size_t> sizes;
  // The callback refers to this Sink, so the transport must have stopped calling it before the
  // Sink goes.
  DatagramSink Get() {
    return [this](std::span<const uint8_t> d) {
      std::lock_guard lock(mutex);
      sizes.push_back(d.size());
      cv.notify_all();
    };
  }
  // The predicate also covers datagrams that came before the wait began. After 5 seconds it
  // returns false, so a lost datagram fails the test instead of hanging it.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return sizes.size() >= count; });
  }
};

TEST(PosixUdpTransport, HandsOnDatagramsUpToAFrameAndNothingLarger) {
  auto transport = MakePosixUdpTransport();
  Sink sink;
  const uint16_t port = FreePort();
  ASSERT_EQ(transport->Open({}, port, sink.Get()), "");
  EXPECT_TRUE(transport->IsOpen());
  Socket peer;
  const Frame frame = BuildSearchFrame(0x12);
  std::vector<uint8_t> large(frame.begin(), frame.end());
  large.resize(300, 0);
  // Sent first on purpose: if it were handed on, it would take one of the two places that WaitFor
  // counts, and the comparison below would fail.
  peer.SendTo(port, large);  // a frame with trailing bytes is no frame
  peer.SendTo(port, std::vector<uint8_t>(frame.begin(), frame.end()));
  peer.SendTo(port, std::vector<uint8_t>(12, 'R'));
  ASSERT_TRUE(sink.WaitFor(2));
  transport->Close();
  std::lock_guard lock(sink.mutex);
  // A full frame of 208 bytes passes and so does the shorter datagram of 12, in the order sent.
  EXPECT_EQ(sink.sizes, (std::vector<size_t>{208, 12}));
}

TEST(PosixUdpTransport, OpenFailureNamesPortAndReason) {
  Socket holder;
  // `holder` keeps the port until the test ends, so the open below has to fail.
  const uint16_t port = holder.Bind();
  auto transport = MakePosixUdpTransport();
  const std::string error = transport->Open({}, port, nullptr);
  EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_FALSE(transport->IsOpen());
  // Sending without an open listener gives an error text as well.
  EXPECT_NE(transport->SendTo("127.0.0.1", port, std::vector<uint8_t>{1}, std::nullopt), "");
}

TEST(PosixUdpTransport, SendLeavesFromTheBindingAndItsPort) {
  const uint16_t listenPort = FreePort();
  auto transport = MakePosixUdpTransport();
  // The binding names its own port, so the port argument 1 must not be used; the sender's port
  // checked below shows which one was taken.
  ASSERT_EQ(transport->Open({{"127.0.0.1", listenPort}}, 1, nullptr), "");
  Socket device;
  const uint16_t devicePort = device.Bind();
  ASSERT_EQ(transport->SendTo("127.0.0.1", devicePort, std::vector<uint8_t>{7, 8}, Binding{"127.0.0.1", listenPort}),
            "");
  uint8_t buffer[16];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  timeval timeout{5, 0};
  // Without a limit, recvfrom would block for good if nothing came; now it returns -1 after 5
  // seconds and the ASSERT fails.
  setsockopt(device.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ASSERT_EQ(recvfrom(device.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len), 2);
  EXPECT_EQ(ntohs(from.sin_port), listenPort);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(transport->SendTo("not an address", devicePort, std::vector<uint8_t>{1}, std::nullopt), "");
  transport->Close();
  // A second Close on a closed transport must do no harm.
  transport->Close();
  EXPECT_FALSE(transport->IsOpen());
  // Closed means the port is free again.
  Socket again;
  // Bind returns 0 if the port is still held.
  EXPECT_EQ(again.Bind(listenPort), listenPort);
}

}  // namespace
}  // namespace pv::scout
