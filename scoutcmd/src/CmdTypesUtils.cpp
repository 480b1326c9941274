/*
 * Builds the outgoing command frames and sorts received datagrams into typed replies. Each frame
 * builder starts from a zeroed frame, puts in command and data, and computes the CRC last, because
 * the CRC covers everything before it is stored. On the way in, ParseDatagram goes by size first
 * and by the command bytes second, then copies the data area into the matching record.
 */
#include "CmdTypesUtils.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "CRCUtils.h"
#include "pv/ByteFunc.h"

namespace pv::scout {
namespace {

void PutCommand(Frame& frame, uint16_t command, uint8_t deviceType) {
  frame[1] = static_cast<uint8_t>(command >> 8);
  frame[2] = static_cast<uint8_t>(command & 0xFF);
  frame[5] = deviceType;
}

// dataOffset counts from the start of the data area, not of the frame: offset 6 lands on frame
// byte 71 + 6 = 77. Nothing checks the bounds, so offset plus N must stay within kDataSize or the
// field runs into the CRC bytes.
template <size_t N>
void PutData(Frame& frame, size_t dataOffset, const std::array<uint8_t, N>& field) {
  std::copy(field.begin(), field.end(), frame.begin() + kDataOffset + dataOffset);
}

}  // namespace

void InitCommandFrame(Frame& frame) {
  frame.fill(0);
  frame[0] = kStartByte;
  frame[3] = 0x00;
  frame[4] = static_cast<uint8_t>(kFrameSize);
  frame[6] = 0x06;
  frame[kFrameSize - 1] = kEndByte;
}

// The CRC is taken over all 208 bytes, end byte included, with its own two bytes as zero, and
// stored high byte first. Any later change to the frame makes it stale.
void SetFrameCRC(Frame& frame) {
  frame[kCrcOffset] = 0;
  frame[kCrcOffset + 1] = 0;
  const uint16_t crc = CRC16(frame.data(), frame.size());
  frame[kCrcOffset] = static_cast<uint8_t>(crc >> 8);
  frame[kCrcOffset + 1] = static_cast<uint8_t>(crc & 0xFF);
}

Frame BuildSearchFrame(uint8_t deviceType) {
  Frame frame;
  InitCommandFrame(frame);
  PutCommand(frame, kCmdSearch, deviceType);
  SetFrameCRC(frame);
  return frame;
}

Frame BuildSetIPFrame(uint8_t deviceType, const Mac& mac, const IPv4& newIP, const IPv4& subnetMask,
                      const IPv4& gateway) {
  Frame frame;
  InitCommandFrame(frame);
  PutCommand(frame, kCmdSetIP, deviceType);
  PutData(frame, 0, mac);
  PutData(frame, 6, newIP);
  PutData(frame, 10, subnetMask);
  PutData(frame, 14, gateway);
  SetFrameCRC(frame);
  return frame;
}

Frame BuildSetNameFrame(uint8_t deviceType, const Mac& mac, const Field21& name,
                        const Field21& serialNumber) {
  Frame frame;
  InitCommandFrame(frame);
  PutCommand(frame, kCmdSetName, deviceType);
  PutData(frame, 0, mac);
  PutData(frame, 6, name);
  // The MAC fills offsets 0 to 5 and the name 6 to 26, so the serial number starts at 27; the rest
  // of the data area stays zero.
  PutData(frame, 27, serialNumber);
  SetFrameCRC(frame);
  return frame;
}

RestRequest BuildRestoreRequest(const Mac& mac) {
  RestRequest request{'S', 'W', 'D'};
  std::copy(mac.begin(), mac.end(), request.begin() + 3);
  return request;
}

std::optional<Reply> ParseDatagram(std::span<const uint8_t> datagram) {
  if (datagram.size() == kRestResponseSize) {
    static constexpr char kTag[] = "RSWDOK";
    for (size_t i = 0; i < 6; ++i)
      if (std::toupper(datagram[i]) != kTag[i]) return std::nullopt;
    TCMDRestResponse response;
    std::memcpy(&response, datagram.data(), sizeof response);
    return response;
  }
  // The exact size check comes before any byte is read and also guarantees the 134 bytes that each
  // memcpy below takes from offset 71 (71 + 134 = 205).
  if (datagram.size() != kFrameSize || datagram[1] != 0x10) return std::nullopt;
  const uint8_t* data = datagram.data() + kDataOffset;
  switch (datagram[2]) {
    case 0x04: {
      TCustomData0x1004 record;
      std::memcpy(&record, data, sizeof record);
      if (record.DeviceType == 0) record.DeviceType = datagram[5];
      return record;
    }
    case 0x06: {
      TCustomData0x1006 record;
      std::memcpy(static_cast<void*>(&record), data, sizeof record);
      return record;
    }
    case 0x08: {
      TCustomData0x1008 record;
      std::memcpy(static_cast<void*>(&record), data, sizeof record);
      return record;
    }
    default:
      return std::nullopt;
  }
}

std::string HexText(std::span<const uint8_t> bytes) { return TByteFunc::Bytes2HexStr(bytes, '-'); }

std::string DottedText(std::span<const uint8_t> bytes) { return TByteFunc::Bytes2OrdStr(bytes, '.'); }

std::optional<IPv4> ParseIPv4(const std::string& text) {
  in_addr address{};
  // inet_pton takes only four decimal parts, so short forms such as "192.168.1" give nullopt.
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  IPv4 bytes;
  std::memcpy(bytes.data(), &address.s_addr, 4);  // network order is the dotted order
  return bytes;
}

}  // namespace pv::scout
