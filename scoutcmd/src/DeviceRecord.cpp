#include "DeviceRecord.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace pv::scout {
namespace {

class Iconv {
 public:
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
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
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
    if (errno == E2BIG) continue;
    // EILSEQ or a truncated sequence at the end: one replacement per bad byte.
    out += kReplacement;
    ++in;
    --inLeft;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return Trim(std::move(out));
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
