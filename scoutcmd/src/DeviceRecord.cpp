/*
 * Turns a raw search reply into the JSON device record, with the device's text fields converted to
 * clean UTF-8. A text field passes through iconv, then through a check of the result for malformed
 * sequences, and is trimmed last. Bad bytes never make the conversion fail; they become
 * replacement characters.
 */
#include "DeviceRecord.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace pv::scout {
namespace {

class Iconv {
 public:
  // Owns one conversion descriptor and is not copyable, since a copy would close it twice.
  // iconv_open reports failure as -1 rather than null, which is what ok() tests.
  explicit Iconv(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

constexpr char kReplacement[] = "\xEF\xBF\xBD";

std::string Trim(std::string text) {
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and would
  // be trimmed as blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  // For a text of blanks only, first is the end and last the beginning, so the comparison fails
  // and the result is empty.
  return first < last ? std::string(first, last) : std::string();
}

// Length of the well-formed UTF-8 sequence at `at`, or 0. iconv lets sequences
// above U+10FFFF (and 5-byte forms) through unchanged, so its output is checked.
size_t SequenceLength(const std::string& text, size_t at) {
  // Positions past the end read as 0, which fails every continuation range, so a sequence cut off
  // by the end of the text counts as malformed.
  const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
  const unsigned lead = byte(0);
  size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A second byte below 0xA0 here, or below 0x90 after 0xF0, would be an overlong form of a
    // shorter sequence.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// One replacement per byte that is no part of a well-formed sequence, as for
// the bytes iconv refuses.
std::string ReplaceMalformed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceLength(text, at);
    if (length == 0) {
      out += kReplacement;
      // Moving on by a single byte lets a good character right after a bad one survive: F5 41
      // becomes U+FFFD followed by "A".
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace

bool IsKnownCharset(const std::string& charset) { return !charset.empty() && Iconv(charset).ok(); }

std::string DeviceTextToUTF8(std::span<const uint8_t> field, const std::string& charset) {
  Iconv cd(charset);
  if (!cd.ok()) return {};
  std::string out;
  char buffer[256];
  char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(field.data()));
  size_t inLeft = field.size();
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, outPtr);
    if (rc != static_cast<size_t>(-1)) continue;
    // The output buffer is full; iconv has already advanced in and inLeft, so the next round goes
    // on from there.
    if (errno == E2BIG) continue;
    // EILSEQ or a truncated sequence at the end: one replacement per bad byte.
    out += kReplacement;
    ++in;
    --inLeft;
    // Puts the descriptor back into its initial shift state, so that a stateful charset does not
    // carry the broken sequence into the following bytes.
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return Trim(ReplaceMalformed(out));
}

Json MakeDeviceRecord(const TCustomData0x1004& record, const std::string& charset) {
  const std::string mac = HexText(record.PhysicalAddress);
  const std::string ip = DottedText(record.IP);
  if (mac == "00-00-00-00-00-00" || ip == "0.0.0.0") return Json::object();
  Json json = Json::object();
  json["DeviceType"] = HexText(std::span<const uint8_t>(&record.DeviceType, 1));
  json["PhysicalAddress"] = mac;
  json["IP"] = ip;
  json["SubnetMask"] = DottedText(record.SubnetMask);
  json["Gateway"] = DottedText(record.Gateway);
  json["DeviceName"] = DeviceTextToUTF8(record.DeviceName, charset);
  json["DeviceSerialNumber"] = DeviceTextToUTF8(record.DeviceSerialNumber, charset);
  json["Tag01"] = "Search";
  return json;
}

}  // namespace pv::scout
