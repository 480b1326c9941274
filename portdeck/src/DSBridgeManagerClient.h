// The server-method proxy: one method per server method of the service, each
// calling "TDSBridgeManager.<name>" on the session that the proxy is bound to,
// passing the text unchanged and returning the answer unchanged.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "pv/Protocol.h"
#include "pv/RpcClient.h"

namespace pv::portdeck {

class TDSBridgeManagerClient {
 public:
  // Device-search callback: one JSON text per call, on the calling thread.
  using SearchCallback = std::function<void(const std::string& json)>;

  // Binds to an open, authenticated session, which the proxy does not own. A
  // call waits for its answer up to `call_timeout_ms`, the device search up to
  // `search_timeout_ms` (negative: as long as the session lives).
  TDSBridgeManagerClient(protocol::RpcClient& session, int call_timeout_ms, int search_timeout_ms = -1)
      : session_(session), call_timeout_ms_(call_timeout_ms), search_timeout_ms_(search_timeout_ms) {}

  bool CreateBridge(const std::string& json) { return CallBoolean(0, json); }
  bool DeleteBridge(const std::string& json) { return CallBoolean(1, json); }
  std::string GetDeviceList(const std::string& json) { return CallText(2, json); }
  void SearchDevices(const std::string& json, const SearchCallback& callback);
  bool RestoreFactorySettings(const std::string& json) { return CallBoolean(4, json); }
  std::string GetRealPortList(const std::string& json) { return CallText(5, json); }
  std::string GetVirtualPortList(const std::string& json) { return CallText(6, json); }
  bool CreateDevice(const std::string& json) { return CallBoolean(7, json); }
  bool DeleteDevice(const std::string& json) { return CallBoolean(8, json); }
  std::string GetAllPortList() { return CallText(9, ""); }
  bool StartBridgeMonitoring(const std::string& json) { return CallBoolean(10, json); }
  bool StopBridgeMonitoring(const std::string& json) { return CallBoolean(11, json); }
  std::string GetBridgeServiceProperties(const std::string& json) { return CallText(12, json); }
  bool SetBridgeServiceProperties(const std::string& json) { return CallBoolean(13, json); }
  void StartService(const std::string& json) { Call(14, json); }
  void StopService(const std::string& json) { Call(15, json); }
  void RestartService(const std::string& json) { Call(16, json); }
  std::string GetHostIPs(const std::string& json) { return CallText(17, json); }
  std::string GetLogs(const std::string& json) { return CallText(18, json); }
  bool DeleteLogs(const std::string& json) { return CallBoolean(19, json); }

  // How many commands this proxy has prepared (each once, on its first call).
  int PreparedCount() const;

 private:
  // A prepared server-method command: its full name and its parameter layout.
  struct Command {
    std::string text;
    const protocol::ServerMethodInfo* info = nullptr;
  };
  static constexpr size_t kMethodCount = std::size(protocol::kServerMethods);

  const Command& Prepare(size_t index);
  Json Call(size_t index, const std::string& json, const protocol::RpcClient::CallbackHandler& on_callback = {});
  bool CallBoolean(size_t index, const std::string& json);
  std::string CallText(size_t index, const std::string& json);

  protocol::RpcClient& session_;
  const int call_timeout_ms_;
  const int search_timeout_ms_;
  std::array<Command, kMethodCount> commands_{};
};

}  // namespace pv::portdeck
