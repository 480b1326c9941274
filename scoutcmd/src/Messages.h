// The library's failure texts, by id, in the current language.
#pragma once

#include <string>
#include <string_view>

namespace pv::scout {

struct MessageId {
  std::string_view id;
  std::string_view builtIn;  // the text when no translation exists
};

inline constexpr MessageId kSearchDeviceTypeLength{"SearchDevices_07", "设备类型参数长度出错"};
inline constexpr MessageId kSearchIPLength{"SearchDevices_07", "IP地址参数长度出错"};
inline constexpr MessageId kNameDeviceTypeLength{"SetDeviceName_00", "设备类型参数长度出错"};
inline constexpr MessageId kNameIPLength{"SetDeviceName_01", "IP地址参数长度出错"};
inline constexpr MessageId kNameMACLength{"SetDeviceName_02", "MAC地址参数长度出错"};
inline constexpr MessageId kNameNameLength{"SetDeviceName_03", "设备名参数长度出错"};
inline constexpr MessageId kNameSerialLength{"SetDeviceName_04", "设备编号参数长度出错"};
inline constexpr MessageId kNameFailed{"SetDeviceName_05", "失败"};
inline constexpr MessageId kNameTimeout{"SetDeviceName_06", "超时"};
inline constexpr MessageId kIPDeviceTypeLength{"SetDeviceIP_00", "设备类型参数长度出错"};
inline constexpr MessageId kIPIPLength{"SetDeviceIP_01", "IP地址参数长度出错"};
inline constexpr MessageId kIPMACLength{"SetDeviceIP_02", "MAC地址参数长度出错"};
inline constexpr MessageId kIPNewIPLength{"SetDeviceIP_03", "IP地址参数长度出错"};
inline constexpr MessageId kIPMaskLength{"SetDeviceIP_04", "子网掩码参数长度出错"};
inline constexpr MessageId kIPGatewayLength{"SetDeviceIP_05", "网关地址参数长度出错"};
inline constexpr MessageId kIPFailed{"SetDeviceIP_06", "失败"};
inline constexpr MessageId kIPTimeout{"SetDeviceIP_07", "超时"};

inline constexpr const MessageId* kMessages[] = {
    &kSearchDeviceTypeLength, &kSearchIPLength,   &kNameDeviceTypeLength, &kNameIPLength,   &kNameMACLength,
    &kNameNameLength,         &kNameSerialLength, &kNameFailed,           &kNameTimeout,    &kIPDeviceTypeLength,
    &kIPIPLength,             &kIPMACLength,      &kIPNewIPLength,        &kIPMaskLength,   &kIPGatewayLength,
    &kIPFailed,               &kIPTimeout};

// Registers every message above (class "FUNC") with the translation manager, so
// that the library's language files name them all.
void RegisterMessages();
// The translated text (class "FUNC"), or the built-in one.
std::string Message(const MessageId& message);

}  // namespace pv::scout
