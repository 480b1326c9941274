// The known device servers in the configuration database, and the device
// commands (libscoutcmd) behind an interface so that tests can stand in for
// the devices.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IBridgeService.h"

namespace pv {

class Database;
class DbRow;

using DeviceBytes = std::vector<uint8_t>;

inline constexpr uint8_t kDeviceType = 0x12;
inline constexpr size_t kDeviceTextBytes = 21;  // name and serial-number fields
// Rows of the Device table: anyone on the network can answer a search, so the
// table that searches fill has a bound.
inline constexpr size_t kMaxDevices = 4096;

// The device command library as the service uses it.
class IDeviceCommands {
 public:
  virtual ~IDeviceCommands() = default;
  // Searches (`ip` empty: broadcast); `on_text` gets "{}" ticks and device
  // records on the calling thread while it runs. Result: the library's
  // message, "" when the search did not fail.
  virtual std::string SearchDevicesExt(const DeviceBytes& device_type, const DeviceBytes& ip,
                                       const std::function<void(const std::string& text)>& on_text) = 0;
  virtual bool SetDeviceName(const DeviceBytes& device_type, const DeviceBytes& ip, const DeviceBytes& mac,
                             const DeviceBytes& name, const DeviceBytes& serial, std::string& message) = 0;
  virtual bool SetDeviceIP(const DeviceBytes& device_type, const DeviceBytes& ip, const DeviceBytes& mac,
                           const DeviceBytes& new_ip, const DeviceBytes& mask, const DeviceBytes& gateway,
                           std::string& message) = 0;
  virtual bool RestoreFactorySettings(const DeviceBytes& device_type, const DeviceBytes& ip, const DeviceBytes& mac,
                                      std::string& message) = 0;
};

// "192.168.1.10" → C0 A8 01 0A; nullopt unless four decimal numbers 0..255.
std::optional<DeviceBytes> ParseIPv4(std::string_view dotted);
// "00-90-E8-01-02-03" → 6 bytes; nullopt unless six hex numbers 00..FF.
std::optional<DeviceBytes> ParseMac(std::string_view text);
// A 21-byte zero-filled field with the text's first bytes (never a split
// UTF-8 character at its end).
DeviceBytes DeviceTextField(std::string_view text);

class DeviceStore final : public IDeviceStore {
 public:
  // `commands` may be null: then a changed searched device cannot be reconfigured
  // and saving it fails.
  DeviceStore(Database& cfg, IDeviceCommands* commands) : db_(cfg), commands_(commands) {}

  // {"DeviceList": [saved records]}
  Json GetDeviceList(const Json& arg) override;
  // Saves the record; a device found by a search whose name or IP settings the
  // caller changed is reconfigured first. May add "DeviceID" to `arg`. A new
  // device when the table holds kMaxDevices is refused.
  bool CreateDevice(Json& arg) override;
  bool DeleteDevice(const Json& arg) override;
  // Stores what a search found as it is: the device is never sent anything.
  // Refused as CreateDevice when the table is full.
  void StoreFoundDevice(Json& record);

 private:
  struct Found;
  std::optional<Found> Lookup(const Json& arg);
  // Throws when a new row would pass kMaxDevices.
  void CheckRoom();
  void Save(Json& arg);

  Database& db_;
  IDeviceCommands* commands_;
};

}  // namespace pv
