// A device server of our own for tests of the device command protocol: it
// answers search, set-name, set-IP and restore requests with scripted replies
// and records every datagram it received and when. Its reply logic (Respond)
// can be driven directly by a fake network, or it listens on real UDP sockets.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace pv::testing {

class FakeScoutDevice {
 public:
  using Clock = std::chrono::steady_clock;

  struct Identity {
    uint8_t deviceType = 0x12;
    std::array<uint8_t, 6> mac{0x00, 0x90, 0xE8, 0x00, 0x00, 0x01};
    std::array<uint8_t, 4> ip{10, 0, 0, 2};
    std::array<uint8_t, 4> subnetMask{255, 255, 255, 0};
    std::array<uint8_t, 4> gateway{10, 0, 0, 254};
    std::string name = "Device";          // raw field bytes, cut or zero-filled to 21
    std::string serialNumber = "SN0001";  // the same
    // Send DeviceType 0 in the reply data and the type only in header byte 5.
    bool typeOnlyInHeader = false;
  };

  struct Script {
    int searchReplies = -1;  // search frames to answer; -1: every one
    int searchRepliesEach = 1;  // copies of each search reply
    bool answerSetName = true;
    uint8_t setNameState = 0;
    bool answerSetIP = true;
    uint8_t setIPState = 0;
    bool applySetIP = true;  // a confirmed set-IP takes the new address
    bool answerRestore = true;
    bool lowerCaseRestoreTag = false;
    std::chrono::milliseconds replyDelay{0};  // UDP mode only
  };

  struct Received {
    std::vector<uint8_t> data;
    std::string destination;  // the address it was sent to ("255.255.255.255" for a broadcast)
    std::string from;         // sender address and port, "a.b.c.d:port" (UDP mode)
    Clock::time_point at;
  };

  explicit FakeScoutDevice(Identity identity);
  FakeScoutDevice(Identity identity, Script script);
  ~FakeScoutDevice();
  FakeScoutDevice(const FakeScoutDevice&) = delete;
  FakeScoutDevice& operator=(const FakeScoutDevice&) = delete;

  // Records the datagram and returns the replies the script gives for it. A
  // unicast to another address than the device's own is recorded and ignored,
  // as is a request for another MAC address.
  std::vector<std::vector<uint8_t>> Respond(std::span<const uint8_t> datagram, const std::string& destination);

  // Listens on UDP `port`: on its own address (which must be local) for unicasts
  // and, with `broadcasts`, on the wildcard address for broadcasts. Replies go to
  // the sender's address and port. Returns "" or the reason it failed.
  std::string Start(uint16_t port, bool broadcasts);
  void Stop();

  std::vector<Received> ReceivedDatagrams() const;
  // Waits until at least `count` datagrams were received.
  bool WaitForReceived(size_t count, std::chrono::milliseconds timeout) const;
  Identity CurrentIdentity() const;
  void SetScript(const Script& script);

  // The reply frames, built independently of the library's own builders.
  static std::vector<uint8_t> SearchReplyFrame(const Identity& identity);
  static std::vector<uint8_t> SetReplyFrame(uint16_t command, const std::array<uint8_t, 6>& mac, uint8_t state);
  static std::vector<uint8_t> RestoreReply(const std::array<uint8_t, 6>& mac, bool lowerCase);
  static std::string DottedText(std::span<const uint8_t> bytes);

 private:
  void ReceiveLoop();

  mutable std::mutex mutex_;
  mutable std::condition_variable received_cv_;
  Identity identity_;
  Script script_;
  int searches_answered_ = 0;
  std::vector<Received> received_;
  int unicast_fd_ = -1;
  int broadcast_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace pv::testing
