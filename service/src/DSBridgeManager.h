// The twenty server methods: each parses its one JSON text, hands it to the
// service, the device store or the device commands, and writes the answer.
// Stateless; one instance serves every session.
#pragma once

#include <functional>
#include <string>

#include "DeviceStore.h"
#include "IBridgeService.h"
#include "pv/Protocol.h"

namespace pv {

// Distinct devices that one search takes: each costs a row and a call to the client.
inline constexpr size_t kMaxSearchDevices = 1024;

class TDSBridgeManager {
 public:
  struct Deps {
    IBridgeService* service = nullptr;  // required
    IDeviceCommands* commands = nullptr;  // null: the device commands fail
    // Stores a found device without reconfiguring it; empty: IBridgeService::CreateDevice.
    std::function<void(Json& record)> store_found_device;
    // ("StartService" | "StopService" | "RestartService", argument with the own "ServiceName").
    std::function<void(const std::string& action, const Json& arg)> service_control;
    std::function<std::string()> local_ips;  // "a,b,c"
  };
  // Sends one JSON text to the calling client's callback; throws when that fails.
  using ClientCallback = std::function<void(const std::string& json_text)>;

  explicit TDSBridgeManager(Deps deps);

  // Runs `method` with its parameters (already checked: [text], [text, callback
  // name] or []). Answers true/false, null, or the answer text. Throws with the
  // message for the client.
  protocol::MethodAnswer Call(const protocol::ServerMethodInfo& method, const Json& params,
                              const ClientCallback& callback);

  bool CreateBridge(const std::string& arg);
  bool DeleteBridge(const std::string& arg);
  std::string GetDeviceList(const std::string& arg);
  void SearchDevices(const std::string& arg, const ClientCallback& callback);
  bool RestoreFactorySettings(const std::string& arg);
  std::string GetRealPortList(const std::string& arg);
  std::string GetVirtualPortList(const std::string& arg);
  bool CreateDevice(const std::string& arg);
  bool DeleteDevice(const std::string& arg);
  std::string GetAllPortList();
  bool StartBridgeMonitoring(const std::string& arg);
  bool StopBridgeMonitoring(const std::string& arg);
  std::string GetBridgeServiceProperties(const std::string& arg);
  bool SetBridgeServiceProperties(const std::string& arg);
  void StartService(const std::string& arg);
  void StopService(const std::string& arg);
  void RestartService(const std::string& arg);
  std::string GetHostIPs(const std::string& arg);
  std::unique_ptr<protocol::TextSource> GetLogs(const std::string& arg);
  bool DeleteLogs(const std::string& arg);

 private:
  IBridgeService& Service();
  void ServiceControl(const char* action, const std::string& arg);

  Deps deps_;
};

}  // namespace pv
