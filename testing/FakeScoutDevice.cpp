/*
 * Answers UDP search, set and restore requests as one scripted device would, and records every
 * datagram it takes in. ReceiveLoop runs on its own thread, works out which address a datagram was
 * sent to and passes both to Respond, which builds the replies from identity_ and script_ without
 * touching a socket. ReceiveLoop then sends them to the asker. Accepted set requests can change
 * identity_, so later replies carry the new values; mutex_ guards that state against the test's
 * thread.
 */
#include "FakeScoutDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace pv::testing {
namespace {

constexpr size_t kFrame = 208;
// Payload offsets below count from here: offset 19 is byte 90 of the frame.
constexpr size_t kData = 71;

// Bit by bit on purpose: a second implementation to check the library against.
uint16_t Crc16Umts(const uint8_t* data, size_t count) {
  // Highest bit first, starting at 0, with no final XOR. The single byte 0x01 gives 0x8005: seven
  // shifts take 0x0100 to 0x8000, the eighth pushes the top bit out and XORs the polynomial in.
  uint16_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// The command goes in high byte first, 0x1004 as 0x10 0x04. Bytes not set here stay zero, which
// PutField and SealFrame rely on.
std::vector<uint8_t> Frame(uint16_t command, uint8_t headerType) {
  std::vector<uint8_t> frame(kFrame, 0);
  frame[0] = 0x7F;
  frame[1] = static_cast<uint8_t>(command >> 8);
  frame[2] = static_cast<uint8_t>(command);
  frame[4] = 0xD0;
  frame[5] = headerType;
  frame[6] = 0x06;
  frame[207] = 0x0D;
  return frame;
}

// Has to come last and only once: the CRC covers all 208 bytes, with its own two still zero and
// the closing 0x0D included.
void SealFrame(std::vector<uint8_t>& frame) {
  const uint16_t crc = Crc16Umts(frame.data(), frame.size());
  frame[205] = static_cast<uint8_t>(crc >> 8);
  frame[206] = static_cast<uint8_t>(crc);
}

// Text beyond 21 characters is cut off; shorter text keeps the frame's zeros behind it, and a text
// of exactly 21 has no terminator.
void PutField(std::vector<uint8_t>& frame, size_t offset, const std::string& text) {
  std::copy_n(text.begin(), std::min<size_t>(21, text.size()), frame.begin() + kData + offset);
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Returns an empty string on success, otherwise the error text with fd left at -1.
std::string OpenSocket(const std::string& address, uint16_t port, bool pktinfo, int& fd) {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoText("socket");
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      (pktinfo && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Built before the close, which may change errno.
    std::string error = ErrnoText("bind " + address + ":" + std::to_string(port));
    ::close(fd);
    fd = -1;
    return error;
  }
  return {};
}

}  // namespace

FakeScoutDevice::FakeScoutDevice(Identity identity, Script script)
    : identity_(std::move(identity)), script_(script) {}

FakeScoutDevice::FakeScoutDevice(Identity identity) : FakeScoutDevice(std::move(identity), Script{}) {}

FakeScoutDevice::~FakeScoutDevice() { Stop(); }

std::string FakeScoutDevice::DottedText(std::span<const uint8_t> bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) text += (i ? "." : "") + std::to_string(bytes[i]);
  return text;
}

std::vector<uint8_t> FakeScoutDevice::SearchReplyFrame(const Identity& id) {
  std::vector<uint8_t> frame = Frame(0x1004, id.deviceType);
  // With typeOnlyInHeader the payload says 0 and only byte 5 of the frame carries the type.
  frame[kData] = id.typeOnlyInHeader ? 0 : id.deviceType;
  std::copy(id.mac.begin(), id.mac.end(), frame.begin() + kData + 1);
  std::copy(id.ip.begin(), id.ip.end(), frame.begin() + kData + 7);
  std::copy(id.subnetMask.begin(), id.subnetMask.end(), frame.begin() + kData + 11);
  std::copy(id.gateway.begin(), id.gateway.end(), frame.begin() + kData + 15);
  PutField(frame, 19, id.name);
  PutField(frame, 40, id.serialNumber);
  SealFrame(frame);
  return frame;
}

std::vector<uint8_t> FakeScoutDevice::SetReplyFrame(uint16_t command, const std::array<uint8_t, 6>& mac,
                                                    uint8_t state) {
  std::vector<uint8_t> frame = Frame(command, 0);
  // Unlike in the search reply, no type byte comes first: the MAC starts the payload and the state
  // follows it.
  std::copy(mac.begin(), mac.end(), frame.begin() + kData);
  frame[kData + 6] = state;
  SealFrame(frame);
  return frame;
}

std::vector<uint8_t> FakeScoutDevice::RestoreReply(const std::array<uint8_t, 6>& mac, bool lowerCase) {
  // Six bytes of tag and six of MAC, with neither frame nor CRC.
  std::vector<uint8_t> reply(12);
  const char* tag = lowerCase ? "rswdok" : "RSWDOK";
  std::copy_n(tag, 6, reply.begin());
  std::copy(mac.begin(), mac.end(), reply.begin() + 6);
  return reply;
}

std::vector<std::vector<uint8_t>> FakeScoutDevice::Respond(std::span<const uint8_t> datagram,
                                                            const std::string& destination) {
  std::lock_guard lock(mutex_);
  // Recorded before any filtering, so tests also see datagrams that get no reply. The sender is
  // filled in by ReceiveLoop.
  received_.push_back({{datagram.begin(), datagram.end()}, destination, {}, Clock::now()});
  received_cv_.notify_all();

  std::array<uint8_t, 4> subnetBroadcast;
  for (size_t i = 0; i < 4; ++i)
    subnetBroadcast[i] = static_cast<uint8_t>(identity_.ip[i] | ~identity_.subnetMask[i]);
  if (destination != "255.255.255.255" && destination != DottedText(identity_.ip) &&
      destination != DottedText(subnetBroadcast))
    return {};

  std::vector<std::vector<uint8_t>> replies;
  // The size is checked first, so that comparing six bytes stays inside the datagram.
  auto forMe = [&](size_t offset) {
    return datagram.size() > offset + 6 && std::equal(identity_.mac.begin(), identity_.mac.end(), datagram.begin() + offset);
  };
  // The restore request is a bare "SWD" followed by the MAC, so it is handled before the frame
  // length check.
  if (datagram.size() == 9 && datagram[0] == 'S' && datagram[1] == 'W' && datagram[2] == 'D') {
    if (std::equal(identity_.mac.begin(), identity_.mac.end(), datagram.begin() + 3) && script_.answerRestore)
      replies.push_back(RestoreReply(identity_.mac, script_.lowerCaseRestoreTag));
    return replies;
  }
  if (datagram.size() != kFrame || datagram[1] != 0x10) return replies;
  switch (datagram[2]) {
    case 0x03:
      // A negative searchReplies means no limit. The limit counts searches, not frames: with 2 and
      // searchRepliesEach 3, the first two searches get three frames each and the third gets none.
      if (script_.searchReplies < 0 || searches_answered_ < script_.searchReplies) {
        ++searches_answered_;
        for (int i = 0; i < script_.searchRepliesEach; ++i) replies.push_back(SearchReplyFrame(identity_));
      }
      break;
    case 0x05:
      if (forMe(kData) && script_.answerSetIP) {
        replies.push_back(SetReplyFrame(0x1006, identity_.mac, script_.setIPState));
        // State 0 is the accepting answer. With applySetIP off the device accepts but keeps its
        // old address.
        if (script_.setIPState == 0 && script_.applySetIP) {
          std::copy_n(datagram.begin() + kData + 6, 4, identity_.ip.begin());
          std::copy_n(datagram.begin() + kData + 10, 4, identity_.subnetMask.begin());
          std::copy_n(datagram.begin() + kData + 14, 4, identity_.gateway.begin());
        }
      }
      break;
    case 0x07:
      if (forMe(kData) && script_.answerSetName) {
        replies.push_back(SetReplyFrame(0x1008, identity_.mac, script_.setNameState));
        if (script_.setNameState == 0) {
          // Both fields are taken at their full 21 bytes, so zeros used as padding become part of
          // the strings.
          identity_.name.assign(datagram.begin() + kData + 6, datagram.begin() + kData + 27);
          identity_.serialNumber.assign(datagram.begin() + kData + 27, datagram.begin() + kData + 48);
        }
      }
      break;
    default:
      break;
  }
  return replies;
}

// Returns an empty string on success. It stops an earlier run first, so it can be called again,
// for example to bind to an address changed by a set request.
std::string FakeScoutDevice::Start(uint16_t port, bool broadcasts) {
  Stop();
  const std::string own = DottedText(CurrentIdentity().ip);
  if (std::string error = OpenSocket(own, port, false, unicast_fd_); !error.empty()) return error;
  if (broadcasts) {
    if (std::string error = OpenSocket("0.0.0.0", port, true, broadcast_fd_); !error.empty()) {
      // Releases the unicast socket that is already open.
      Stop();
      return error;
    }
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last: the thread reads the descriptors without a lock, and they stay unchanged until
  // Stop has joined it.
  thread_ = std::thread([this] { ReceiveLoop(); });
  return {};
}

void FakeScoutDevice::Stop() {
  if (thread_.joinable()) {
    // An eventfd takes writes of eight bytes, hence the 64-bit value.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  // Closed descriptors become -1, so a second Stop does nothing.
  for (int* fd : {&unicast_fd_, &broadcast_fd_, &wake_fd_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

void FakeScoutDevice::ReceiveLoop() {
  // The wake descriptor must stay at index 0, where the loop looks for it.
  std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {unicast_fd_, POLLIN, 0}};
  if (broadcast_fd_ >= 0) fds.push_back({broadcast_fd_, POLLIN, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint8_t buffer[2048];
      sockaddr_in from{};
      iovec iov{buffer, sizeof buffer};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Does not block even if poll's report proves empty; a blocked receive would miss the
      // wake-up from Stop.
      const ssize_t n = ::recvmsg(fds[i].fd, &msg, MSG_DONTWAIT);
      if (n < 0) continue;
      // The unicast socket delivers no packet info, so its datagrams count as sent to the device's
      // current address.
      std::string destination = DottedText(CurrentIdentity().ip);
      for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h))
        if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_PKTINFO) {
          // Copied out because the control data need not be aligned for the struct.
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(h), sizeof info);
          char text[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
          destination = text;
        }
      const auto replies = Respond({buffer, static_cast<size_t>(n)}, destination);
      char fromText[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mutex_);
        // Respond has just appended this datagram's entry, so it is the last one.
        received_.back().from = std::string(fromText) + ":" + std::to_string(ntohs(from.sin_port));
        delay = script_.replyDelay;
      }
      // Sleeps without the mutex, so tests can go on reading and changing state; further datagrams
      // wait in the sockets meanwhile.
      if (!replies.empty() && delay.count() > 0) std::this_thread::sleep_for(delay);
      for (const auto& reply : replies)
        ::sendto(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
                 sizeof from);
    }
  }
}

std::vector<FakeScoutDevice::Received> FakeScoutDevice::ReceivedDatagrams() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool FakeScoutDevice::WaitForReceived(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return received_cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

FakeScoutDevice::Identity FakeScoutDevice::CurrentIdentity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

void FakeScoutDevice::SetScript(const Script& script) {
  std::lock_guard lock(mutex_);
  // searches_answered_ is not reset: a new limit of 2 after three answered searches allows no more
  // replies.
  script_ = script;
}

}  // namespace pv::testing
