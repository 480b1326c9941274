// RealCom framing: the code table, the command builders and the codec, in one
// place for the socket library and the port engine. Pure functions, no state
// except the explicit split-escape repair object.
//
// On the stream, in both directions: a data byte other than 0x7F stands for
// itself, a data byte 0x7F is sent as 7F 7F, and a command is 7F followed by a code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace pv {

using RealComBytes = std::vector<uint8_t>;

// A builder was given a value that has no code; what() is the user-facing text.
class RealComError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace realcom {

constexpr uint8_t kEscape = 0x7F;

// Host-sent SET codes (0x90-0x9B, 0xA0-0xAD, 0xB0-0xB9).
constexpr uint8_t kDataBits5 = 0x90;  // .. 0x93 for 8 data bits
constexpr uint8_t kParityEven = 0x94;
constexpr uint8_t kParityOdd = 0x95;
constexpr uint8_t kParitySpace = 0x96;
constexpr uint8_t kParityMark = 0x97;
constexpr uint8_t kParityNone = 0x98;
constexpr uint8_t kStopBits1 = 0x99;
constexpr uint8_t kStopBits1_5 = 0x9A;
constexpr uint8_t kStopBits2 = 0x9B;
constexpr uint8_t kRtsOff = 0xA0;
constexpr uint8_t kRtsOn = 0xA1;
constexpr uint8_t kDtrOff = 0xA4;
constexpr uint8_t kDtrOn = 0xA5;
constexpr uint8_t kBreakOff = 0xAC;
constexpr uint8_t kBreakOn = 0xAD;
constexpr uint8_t kBaud300 = 0xB0;  // .. 0xB9 for 115200, in the order of kBaudRates
// Queries.
constexpr uint8_t kQueryAll = 0x00;
constexpr uint8_t kQuerySecond = 0x01;
// A device report's code is the SET code of the same setting less this.
constexpr uint8_t kReportOffset = 0x80;
// Device line reports (even code: off, odd code: on).
constexpr uint8_t kReportCtsOff = 0x22;
constexpr uint8_t kReportDsrOff = 0x26;
constexpr uint8_t kReportDcdOff = 0x28;
constexpr uint8_t kReportRingOff = 0x2A;
constexpr uint8_t kReportBreakOff = 0x2C;

constexpr int32_t kBaudRates[10] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

constexpr bool IsSetCode(uint8_t c) {
  return (c >= 0x90 && c <= 0x9B) || (c >= 0xA0 && c <= 0xAD) || (c >= 0xB0 && c <= 0xB9);
}
constexpr bool IsQueryCode(uint8_t c) { return c == kQueryAll || c == kQuerySecond; }
// Codes a device sends (68 codes); 7F followed by one of them is a command.
constexpr bool IsDeviceCode(uint8_t c) {
  return (c >= 0x10 && c <= 0x1B) || (c >= 0x20 && c <= 0x2D) || (c >= 0x30 && c <= 0x39) ||
         (c >= 0x40 && c <= 0x5F);
}

enum class Parity : uint8_t { Even, Odd, Space, Mark, None };
enum class StopBits : uint8_t { One, OneHalf, Two };
enum class Line : uint8_t { CTS, DSR, DCD, Ring, Break };

// SET codes of values; nullopt when the value has no code.
std::optional<uint8_t> BaudRateCode(int32_t baud_rate);
std::optional<uint8_t> DataBitsCode(int data_bits);  // 5..8
uint8_t ParityCode(Parity parity);
uint8_t StopBitsCode(StopBits stop_bits);

// What a device report means; nullopt when the code is no report of that kind.
std::optional<int32_t> BaudRateOfReport(uint8_t code);  // 0x30-0x39
std::optional<int> DataBitsOfReport(uint8_t code);      // 0x10-0x13
std::optional<Parity> ParityOfReport(uint8_t code);     // 0x14-0x18
std::optional<StopBits> StopBitsOfReport(uint8_t code);  // 0x19-0x1B
struct LineState {
  Line line;
  bool on;
};
std::optional<LineState> LineOfReport(uint8_t code);  // 0x22/23, 26-2D

// Data framed for a RealCom peer: every 0x7F doubled.
RealComBytes Escape(std::span<const uint8_t> data);

// Reads what is at hand: 7F 7F is one data 0x7F; 7F + device code is a command
// (removed from the data, `on_command(code)` called in stream order, before any
// later byte is looked at); 7F followed by anything else, or last, is data.
// Returns the data.
template <typename OnCommand>
RealComBytes Unescape(std::span<const uint8_t> in, OnCommand&& on_command) {
  RealComBytes out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t b = in[i];
    if (b == kEscape && i + 1 < in.size()) {
      const uint8_t next = in[i + 1];
      if (next == kEscape) {
        out.push_back(kEscape);
        ++i;
        continue;
      }
      if (IsDeviceCode(next)) {
        on_command(next);
        ++i;
        continue;
      }
    }
    out.push_back(b);
  }
  return out;
}

struct Decoded {
  RealComBytes data;
  std::vector<uint8_t> commands;  // codes in stream order
};
// What a host reads from a device: commands are device codes.
Decoded Decode(std::span<const uint8_t> in);
// What a device reads from a host: commands are SET and query codes.
Decoded DecodeFromHost(std::span<const uint8_t> in);

// Repairs an escape that a read boundary split from its code: a chunk that ends
// in an odd run of 0x7F loses its last byte, which is put in front of the next
// chunk when that chunk starts with a device code or 0x7F (and dropped
// otherwise). Reset at every new connection.
class SplitEscapeRepair {
 public:
  void Apply(RealComBytes& chunk);
  void Reset() { flag_ = 0; }
  // 0x7F while an escape is held back, else 0.
  uint8_t Flag() const { return flag_; }

 private:
  uint8_t flag_ = 0;
};

}  // namespace realcom

// The command builders. Each command is 7F followed by its code.
class TRealComObj {
 public:
  // 7F code for a SET code; empty otherwise.
  static RealComBytes SetRequest(uint8_t code);
  // 7F code for a query code (0x00, 0x01); empty otherwise.
  static RealComBytes GetRequest(uint8_t code);
  static RealComBytes GetAll();
  // Fail with RealComError ("不是标准的波特率", "不是有效的校验位",
  // "不是有效的停止位", "不是有效的数据位") for values outside the table.
  static RealComBytes SetBaudRate(int32_t baud_rate);
  static RealComBytes SetParity(std::string_view parity);       // None Odd Even Mark Space, any case
  static RealComBytes SetStopBits(std::string_view stop_bits);  // _1 _1_5 _2, any case
  static RealComBytes SetByteSize(std::string_view byte_size);  // _5.._8 or 5..8
  static RealComBytes SetRTS(bool on);
  static RealComBytes SetDTR(bool on);
  static RealComBytes SetBreak(bool on);
  // True when the bytes end in an odd run of 0x7F.
  static bool LastByteIsEscape(std::span<const uint8_t> bytes);
  // True when the first byte is a device code.
  static bool FirstByteIsPUTs(std::span<const uint8_t> bytes);
  static bool FirstByteIsEscape(std::span<const uint8_t> bytes);
};

}  // namespace pv
