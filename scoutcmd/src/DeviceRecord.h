// The JSON device record made from a search reply, the one form in which a found
// device travels through the system.
#pragma once

#include <span>
#include <string>

#include "CmdTypesUtils.h"
#include "pv/JSONFunc.h"

namespace pv::scout {

constexpr const char* kDefaultDeviceNameCharset = "UTF-8";

// True when iconv can convert from `charset` to UTF-8.
bool IsKnownCharset(const std::string& charset);

// The bytes of a device text field as UTF-8: converted from `charset`, every
// undecodable byte replaced by U+FFFD, blanks and control characters (zero bytes
// included) removed from both ends.
std::string DeviceTextToUTF8(std::span<const uint8_t> field, const std::string& charset);

// {"DeviceType","PhysicalAddress","IP","SubnetMask","Gateway","DeviceName",
//  "DeviceSerialNumber","Tag01":"Search"}, or {} for a record with a zero MAC or
// zero IP address (progress ticks are all-zero records).
Json MakeDeviceRecord(const TCustomData0x1004& record, const std::string& charset);

}  // namespace pv::scout
