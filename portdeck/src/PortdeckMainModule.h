// The library's data module: the service connection with its proxy and its two
// callback channels, the pushed-record delivery, the host search, the device
// search and the service restart. One exists while the library is loaded.
#pragma once

#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CallbackChannel.h"
#include "ConnectionGate.h"
#include "DSBridgeManagerClient.h"
#include "HostBrowser.h"
#include "RecordDelivery.h"
#include "ServiceManager.h"
#include "portdeck.h"
#include "pv/RpcClient.h"

namespace pv::portdeck {

struct ModuleOptions {
  HostBrowserSettings browser;
  bool open_listener = true;  // open the host-search listener when made
  ServiceControlFactory service_control = SystemdServiceControlFactory();
  // Where the secret of a service on this machine may lie, in order; empty: the
  // service's data folder as the environment names it, then the library's folder.
  std::vector<std::filesystem::path> local_secret_files;
  int call_timeout_ms = 120000;  // one server method
  // The device search: the service's search (about 6.1 s) plus a margin for
  // storing and delivering what it found on a busy service. The time the front
  // end's callback takes does not count.
  int device_search_timeout_ms = 6100 + 30000;
  std::chrono::milliseconds service_wait_period{5000};
  std::chrono::milliseconds service_wait_limit{120000};
};

// Overwrites a text that held a secret, then empties it.
void Wipe(std::string& secret);

// Registers the library's translatable texts and loads its language file.
void RegisterMessages();
// "Service %s not found", in the library's language.
std::string ServiceNotFoundText(const std::string& service_name);

class TPortdeckMainModule {
 public:
  explicit TPortdeckMainModule(ModuleOptions options = {});
  ~TPortdeckMainModule();
  TPortdeckMainModule(const TPortdeckMainModule&) = delete;
  TPortdeckMainModule& operator=(const TPortdeckMainModule&) = delete;

  // Host search.
  bool SearchHost(const std::string& arg_json, PortdeckTextFn callback, void* context);
  std::string SearchHost(const std::string& arg_json);
  // The failure of the listener's opening when the module was made ("" when none).
  const std::string& InitError() const { return init_error_; }

  // Connection; both never throw (the failure's message is kept in LastFailure).
  // Each first shuts what another thread's call waits on, then takes the lock.
  bool ConnectHost(const std::string& arg_json);
  // Ends the connection and the record callbacks (see RecordDelivery): waits
  // only for callbacks that run on other threads.
  bool DisconnectHost(const std::string& arg_json);
  std::string LastFailure();
  bool Connected();

  // Server methods: connect first when not connected.
  bool CreateBridge(const std::string& json);
  bool DeleteBridge(const std::string& json);
  std::string GetDeviceList(const std::string& json);
  std::string GetRealPortList(const std::string& json);
  std::string GetVirtualPortList(const std::string& json);
  bool CreateDevice(const std::string& json);
  bool DeleteDevice(const std::string& json);
  bool RestoreFactorySettings(const std::string& json);
  bool StartBridgeMonitoring(const std::string& json);
  bool StopBridgeMonitoring(const std::string& json);
  std::string GetBridgeServiceProperties(const std::string& json);
  bool SetBridgeServiceProperties(const std::string& json);
  std::string GetHostIPs(const std::string& json);
  std::string GetLogs(const std::string& json);
  bool DeleteLogs(const std::string& json);
  std::string GetAllPortList();

  // Pushed records.
  void RegMonitorEvent(PortdeckRecordFn function, void* context) { monitoring_.SetCallback(function, context); }
  void RegTrapEvent(PortdeckRecordFn function, void* context) { trap_.SetCallback(function, context); }
  // Routes one pushed record by its own "CallbackId".
  void Route(const std::string& record);

  // Device search and restart.
  void SearchBridgeDevices(const std::string& json, PortdeckTextFn callback, void* context);
  bool RestartService(const std::string& json);
  bool LocalServiceChecking(const std::string&) { return true; }

  // For tests: what the connection holds.
  struct ConnectionParams {
    std::string host_name = "localhost";
    std::string port = "40000";
    std::string service_name;
    std::optional<std::string> app_name;
    int connect_timeout_ms = 5000;
    std::string password;  // wiped when replaced and when the module goes
  };
  ConnectionParams Params();
  int PreparedCommands();

 private:
  template <typename F>
  auto WithManagerClient(F&& call);
  void CloseConnection();  // under the gate's lock
  void OpenConnection();   // under the gate's lock; throws, leaving nothing open
  std::string SecretFor(const ConnectionParams& params);
  TServiceManager& GetServiceManager();
  bool LocalRestart(const std::string& service_name);
  void SetLastFailure(std::string text);
  void EndSearches();

  ModuleOptions options_;
  std::string init_error_;
  HostBrowser browser_;
  RecordDelivery monitoring_{"Monitoring"};
  RecordDelivery trap_{"Trap"};

  ConnectionGate gate_;  // its lock guards the connection and everything down to the searches
  ConnectionParams params_;
  std::unique_ptr<protocol::RpcClient> session_;
  std::unique_ptr<TDSBridgeManagerClient> client_;
  CallbackChannel trap_channel_;
  CallbackChannel monitoring_channel_;
  std::mutex failure_mutex_;
  std::string last_failure_;
  // Device searches running on sessions of their own, so that DisconnectHost ends them.
  struct RunningSearch {
    protocol::RpcClient* session;
    bool ended = false;  // by DisconnectHost
  };
  class SearchRegistration;
  std::mutex searches_mutex_;
  std::list<RunningSearch> searches_;
  std::mutex restart_mutex_;  // the service manager, one restart at a time
  std::unique_ptr<TServiceManager> service_manager_;
};

}  // namespace pv::portdeck
