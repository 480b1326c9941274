/*
 * Forwards device commands to the C functions of libscoutcmd, passing byte buffers as pointer and
 * length pairs. A search hands its reports to the caller's function while it runs and returns the
 * library's closing message; the other commands return the library's verdict and put its message
 * in an out parameter. Message texts come back as C strings that are copied and then freed here,
 * so callers hold plain std::string values.
 */
#include "rpc/ScoutcmdCommands.h"

#include "scoutcmd.h"

namespace pv::rpc {
namespace {

uint32_t Size(const DeviceBytes& bytes) { return static_cast<uint32_t>(bytes.size()); }
// Empty bytes go out as a null pointer with length 0.
const uint8_t* Data(const DeviceBytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

// Takes the library's message text over and frees it.
std::string TakeMessage(char* message) {
  // The copy must come before the free; a null message becomes an empty text.
  std::string text = message ? message : "";
  ScoutcmdFree(message);
  return text;
}

struct SearchContext {
  const std::function<void(const std::string&)>* on_text;
};

void OnSearchText(void* context, const char* text) {
  try {
    (*static_cast<SearchContext*>(context)->on_text)(text ? text : "");
  } catch (...) {
    // A failure of one report must not cross the C boundary; the search goes on.
  }
}

}  // namespace

std::string ScoutcmdCommands::SearchDevicesExt(const DeviceBytes& device_type, const DeviceBytes& ip,
                                               const std::function<void(const std::string&)>& on_text) {
  // Lives on this stack frame, so the pointer given to the library is good only until the call
  // returns.
  SearchContext context{&on_text};
  char* message = nullptr;
  ::SearchDevicesExt(Data(device_type), Size(device_type), Data(ip), Size(ip), &OnSearchText, &context, &message);
  return TakeMessage(message);
}

bool ScoutcmdCommands::SetDeviceName(const DeviceBytes& device_type, const DeviceBytes& ip, const DeviceBytes& mac,
                                     const DeviceBytes& name, const DeviceBytes& serial, std::string& message) {
  char* text = nullptr;
  // Without the leading :: the name would find this member, whose parameters differ, and not
  // compile.
  const bool ok = ::SetDeviceName(Data(device_type), Size(device_type), Data(ip), Size(ip), Data(mac), Size(mac),
                                  Data(name), Size(name), Data(serial), Size(serial), &text);
  message = TakeMessage(text);
  return ok;
}

bool ScoutcmdCommands::SetDeviceIP(const DeviceBytes& device_type, const DeviceBytes& ip, const DeviceBytes& mac,
                                   const DeviceBytes& new_ip, const DeviceBytes& mask, const DeviceBytes& gateway,
                                   std::string& message) {
  char* text = nullptr;
  const bool ok = ::SetDeviceIP(Data(device_type), Size(device_type), Data(ip), Size(ip), Data(mac), Size(mac),
                                Data(new_ip), Size(new_ip), Data(mask), Size(mask), Data(gateway), Size(gateway),
                                &text);
  // Overwrites the caller's message on success as well as on failure.
  message = TakeMessage(text);
  return ok;
}

bool ScoutcmdCommands::RestoreFactorySettings(const DeviceBytes& device_type, const DeviceBytes& ip,
                                              const DeviceBytes& mac, std::string& message) {
  char* text = nullptr;
  const bool ok = ::RestoreFactorySettings(Data(device_type), Size(device_type), Data(ip), Size(ip), Data(mac),
                                           Size(mac), &text);
  message = TakeMessage(text);
  return ok;
}

}  // namespace pv::rpc
