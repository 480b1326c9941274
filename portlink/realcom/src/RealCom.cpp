/*
 * Turns serial settings into RealCom codes and device reports back into values, and frames or
 * unframes the byte stream around them. A builder finds the code for its value and passes it to
 * SetRequest, which puts 7F in front. On the receiving side SplitEscapeRepair::Apply has to run on
 * a chunk before it is decoded, because the decoders see one buffer at a time and take a trailing
 * lone 7F for data.
 */
#include "pv/RealCom.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace pv {
namespace realcom {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold beyond ASCII.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

// The table index is the offset from 0xB0: 9600 is entry 5 and gives 0xB5.
std::optional<uint8_t> BaudRateCode(int32_t baud_rate) {
  for (size_t i = 0; i < std::size(kBaudRates); ++i)
    if (kBaudRates[i] == baud_rate) return uint8_t(kBaud300 + i);
  return std::nullopt;
}

std::optional<uint8_t> DataBitsCode(int data_bits) {
  if (data_bits < 5 || data_bits > 8) return std::nullopt;
  return uint8_t(kDataBits5 + (data_bits - 5));
}

// Relies on Parity being declared in code order: Even is 0 and gives 0x94, None is 4 and gives
// 0x98.
uint8_t ParityCode(Parity parity) { return uint8_t(kParityEven + uint8_t(parity)); }
uint8_t StopBitsCode(StopBits stop_bits) { return uint8_t(kStopBits1 + uint8_t(stop_bits)); }

std::optional<int32_t> BaudRateOfReport(uint8_t code) {
  const uint8_t first = kBaud300 - kReportOffset;
  // Both bounds are checked before the table is indexed; 0x35 passes and gives entry 5, 9600.
  if (code < first || code >= first + std::size(kBaudRates)) return std::nullopt;
  return kBaudRates[code - first];
}

std::optional<int> DataBitsOfReport(uint8_t code) {
  const uint8_t first = kDataBits5 - kReportOffset;
  if (code < first || code > first + 3) return std::nullopt;
  return 5 + (code - first);
}

std::optional<Parity> ParityOfReport(uint8_t code) {
  const uint8_t first = kParityEven - kReportOffset;
  if (code < first || code > first + 4) return std::nullopt;
  return Parity(code - first);
}

std::optional<StopBits> StopBitsOfReport(uint8_t code) {
  const uint8_t first = kStopBits1 - kReportOffset;
  if (code < first || code > first + 2) return std::nullopt;
  return StopBits(code - first);
}

std::optional<LineState> LineOfReport(uint8_t code) {
  const bool on = (code & 1) != 0;
  // Clearing the lowest bit folds the off and on codes into one case: 0x29 becomes 0x28, DCD with
  // `on` true, while 0x24 matches no case.
  switch (code & 0xFE) {
    case kReportCtsOff: return LineState{Line::CTS, on};
    case kReportDsrOff: return LineState{Line::DSR, on};
    case kReportDcdOff: return LineState{Line::DCD, on};
    case kReportRingOff: return LineState{Line::Ring, on};
    case kReportBreakOff: return LineState{Line::Break, on};
    default: return std::nullopt;
  }
}

RealComBytes Escape(std::span<const uint8_t> data) {
  RealComBytes out;
  out.reserve(data.size() + size_t(std::count(data.begin(), data.end(), kEscape)));
  for (uint8_t b : data) {
    out.push_back(b);
    if (b == kEscape) out.push_back(kEscape);
  }
  return out;
}

Decoded Decode(std::span<const uint8_t> in) {
  Decoded result;
  result.data = Unescape(in, [&](uint8_t code) { result.commands.push_back(code); });
  return result;
}

Decoded DecodeFromHost(std::span<const uint8_t> in) {
  Decoded result;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == kEscape && i + 1 < in.size()) {
      const uint8_t next = in[i + 1];
      // A 7F before another byte falls through as data and that byte is examined on its own turn,
      // so 7F 41 yields two data bytes while 7F A1 yields the command A1.
      if (next == kEscape || IsSetCode(next) || IsQueryCode(next)) {
        if (next == kEscape)
          result.data.push_back(kEscape);
        else
          result.commands.push_back(next);
        ++i;
        continue;
      }
    }
    result.data.push_back(in[i]);
  }
  return result;
}

void SplitEscapeRepair::Apply(RealComBytes& chunk) {
  // An empty chunk settles nothing, so a held escape stays for the next one.
  if (chunk.empty()) return;
  // The held escape goes back before the tail is tested, since it changes the parity of the run:
  // with one held, a chunk of a single 7F becomes 7F 7F, a complete pair, and nothing is held
  // again.
  if (flag_ == kEscape) {
    if (TRealComObj::FirstByteIsPUTs(chunk) || TRealComObj::FirstByteIsEscape(chunk))
      chunk.insert(chunk.begin(), kEscape);
    flag_ = 0;
  }
  if (TRealComObj::LastByteIsEscape(chunk)) {
    chunk.pop_back();
    flag_ = kEscape;
  }
}

}  // namespace realcom

using namespace realcom;

RealComBytes TRealComObj::SetRequest(uint8_t code) {
  if (!IsSetCode(code)) return {};
  return {kEscape, code};
}

RealComBytes TRealComObj::GetRequest(uint8_t code) {
  if (!IsQueryCode(code)) return {};
  return {kEscape, code};
}

RealComBytes TRealComObj::GetAll() { return GetRequest(kQueryAll); }

RealComBytes TRealComObj::SetBaudRate(int32_t baud_rate) {
  const auto code = BaudRateCode(baud_rate);
  if (!code) throw RealComError("不是标准的波特率");
  return SetRequest(*code);
}

RealComBytes TRealComObj::SetParity(std::string_view parity) {
  static constexpr std::pair<std::string_view, Parity> kNames[] = {
      {"none", Parity::None}, {"odd", Parity::Odd}, {"even", Parity::Even},
      {"mark", Parity::Mark}, {"space", Parity::Space}};
  const std::string name = Lower(parity);
  for (const auto& [text, value] : kNames)
    if (name == text) return SetRequest(ParityCode(value));
  throw RealComError("不是有效的校验位");
}

RealComBytes TRealComObj::SetStopBits(std::string_view stop_bits) {
  const std::string name = Lower(stop_bits);
  if (name == "_1") return SetRequest(StopBitsCode(StopBits::One));
  if (name == "_1_5") return SetRequest(StopBitsCode(StopBits::OneHalf));
  if (name == "_2") return SetRequest(StopBitsCode(StopBits::Two));
  throw RealComError("不是有效的停止位");
}

RealComBytes TRealComObj::SetByteSize(std::string_view byte_size) {
  std::string_view digits = byte_size;
  if (!digits.empty() && digits.front() == '_') digits.remove_prefix(1);
  // Exactly one digit may remain, so "_8" and "8" give 0x93 while "" and "__8" throw. The range
  // test also guarantees that DataBitsCode has a value to dereference.
  if (digits.size() == 1 && digits[0] >= '5' && digits[0] <= '8')
    return SetRequest(*DataBitsCode(digits[0] - '0'));
  throw RealComError("不是有效的数据位");
}

RealComBytes TRealComObj::SetRTS(bool on) { return SetRequest(on ? kRtsOn : kRtsOff); }
RealComBytes TRealComObj::SetDTR(bool on) { return SetRequest(on ? kDtrOn : kDtrOff); }
RealComBytes TRealComObj::SetBreak(bool on) { return SetRequest(on ? kBreakOn : kBreakOff); }

bool TRealComObj::LastByteIsEscape(std::span<const uint8_t> bytes) {
  // Pairs are whole data bytes, so only an odd run leaves an escape open: 41 7F 7F gives false, 7F
  // 7F 7F gives true, no bytes give false.
  size_t run = 0;
  for (auto it = bytes.rbegin(); it != bytes.rend() && *it == kEscape; ++it) ++run;
  return run % 2 == 1;
}

bool TRealComObj::FirstByteIsPUTs(std::span<const uint8_t> bytes) {
  return !bytes.empty() && IsDeviceCode(bytes.front());
}

bool TRealComObj::FirstByteIsEscape(std::span<const uint8_t> bytes) {
  return !bytes.empty() && bytes.front() == kEscape;
}

}  // namespace pv
