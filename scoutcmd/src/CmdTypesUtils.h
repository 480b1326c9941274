// Wire format of the device command protocol: the 208-byte command frame, its
// builders, the reply records and the receiver rules, plus the unframed
// restore-factory-settings exchange. Pure functions only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "scoutcmd.h"

namespace pv::scout {

constexpr size_t kFrameSize = 208;
constexpr size_t kDataOffset = 71;
constexpr size_t kDataSize = 134;
constexpr size_t kCrcOffset = 205;
constexpr size_t kRestRequestSize = 9;
constexpr size_t kRestResponseSize = 12;
constexpr uint8_t kStartByte = 0x7F;
constexpr uint8_t kEndByte = 0x0D;

constexpr uint16_t kCmdSearch = 0x1003;
constexpr uint16_t kCmdSearchReply = 0x1004;
constexpr uint16_t kCmdSetIP = 0x1005;
constexpr uint16_t kCmdSetIPReply = 0x1006;
constexpr uint16_t kCmdSetName = 0x1007;
constexpr uint16_t kCmdSetNameReply = 0x1008;

using Frame = std::array<uint8_t, kFrameSize>;
using Mac = std::array<uint8_t, 6>;
using IPv4 = std::array<uint8_t, 4>;
using Field21 = std::array<uint8_t, 21>;
using RestRequest = std::array<uint8_t, kRestRequestSize>;

// The public record type is the wire layout itself.
using ::TCustomData0x1004;
static_assert(sizeof(TCustomData0x1004) == kDataSize);

// Data area of the set-IP and set-name replies.
struct TSetReplyData {
  uint8_t PhysicalAddress[6];
  uint8_t State;  // 0: the device applied the command
  uint8_t KeepSave[127];
};
struct TCustomData0x1006 : TSetReplyData {};
struct TCustomData0x1008 : TSetReplyData {};
static_assert(sizeof(TCustomData0x1006) == kDataSize && sizeof(TCustomData0x1008) == kDataSize);

struct TCMDRestResponse {
  uint8_t CMD[6];  // "RSWDOK", any letter case
  uint8_t PhysicalAddress[6];
};
static_assert(sizeof(TCMDRestResponse) == kRestResponseSize);

void InitCommandFrame(Frame& frame);
void SetFrameCRC(Frame& frame);

Frame BuildSearchFrame(uint8_t deviceType);
Frame BuildSetIPFrame(uint8_t deviceType, const Mac& mac, const IPv4& newIP, const IPv4& subnetMask,
                      const IPv4& gateway);
Frame BuildSetNameFrame(uint8_t deviceType, const Mac& mac, const Field21& name,
                        const Field21& serialNumber);
RestRequest BuildRestoreRequest(const Mac& mac);

// What a received datagram is, when it is anything at all.
using Reply = std::variant<TCMDRestResponse, TCustomData0x1004, TCustomData0x1006, TCustomData0x1008>;

// Receiver rules: 208 bytes with bytes 1-2 = 0x10 0x04/0x06/0x08 is a reply frame
// (start/end bytes and CRC are not checked: devices are known to send frames that
// fail them); 12 bytes starting with "RSWDOK" in any case is a restore reply;
// everything else, larger datagrams included, is nothing.
std::optional<Reply> ParseDatagram(std::span<const uint8_t> datagram);

// Two upper-case hex digits per byte joined by '-' ("00-90-E8").
std::string HexText(std::span<const uint8_t> bytes);
// Decimal text per byte joined by '.' ("192.168.1.10"); "" for no bytes.
std::string DottedText(std::span<const uint8_t> bytes);
// Four bytes from a dotted quad; nullopt for anything else.
std::optional<IPv4> ParseIPv4(const std::string& text);

}  // namespace pv::scout
