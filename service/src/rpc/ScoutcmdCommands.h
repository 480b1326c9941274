// The device commands through libscoutcmd's exports.
#pragma once

#include "DeviceStore.h"

namespace pv::rpc {

// Keeps no state of its own: what a command needs arrives in its arguments, and nothing is
// remembered between calls.
class ScoutcmdCommands final : public IDeviceCommands {
 public:
  // Blocks until the library's search returns; exceptions thrown by on_text are swallowed, so it
  // cannot stop the search by throwing.
  std::string SearchDevicesExt(const DeviceBytes& device_type, const DeviceBytes& ip,
                               const std::function<void(const std::string& text)>& on_text) override;
  bool SetDeviceName(const DeviceBytes& device_type, const DeviceBytes& ip, const DeviceBytes& mac,
                     const DeviceBytes& name, const DeviceBytes& serial, std::string& message) override;
  // The current ip and the new_ip are separate arguments, passed on unchecked.
  bool SetDeviceIP(const DeviceBytes& device_type, const DeviceBytes& ip, const DeviceBytes& mac,
                   const DeviceBytes& new_ip, const DeviceBytes& mask, const DeviceBytes& gateway,
                   std::string& message) override;
  bool RestoreFactorySettings(const DeviceBytes& device_type, const DeviceBytes& ip, const DeviceBytes& mac,
                              std::string& message) override;
};

}  // namespace pv::rpc
