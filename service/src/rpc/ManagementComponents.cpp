// Wires the management protocol's side into the service: the device and log
// stores on the service's databases, the device commands of libscoutcmd, and
// the protocol with the installation's secret from the data folder.
#include <filesystem>

#include "BridgeService.h"
#include "LogStore.h"
#include "ServiceTexts.h"
#include "pv/Base.h"
#include "pv/ServiceControl.h"
#include "rpc/ManagementProtocol.h"
#include "rpc/ScoutcmdCommands.h"

namespace pv {
namespace {

// What the factories share: the device store is made before the protocol, which
// stores the devices that a search finds through it. The service frees the
// protocol first, so the store outlives every search.
struct Shared {
  rpc::ScoutcmdCommands commands;
  DeviceStore* device_store = nullptr;
};

}  // namespace

ServiceComponents MakeManagementComponents() {
  auto shared = std::make_shared<Shared>();
  ServiceComponents components;
  components.make_device_store = [shared](Database& cfg) -> std::unique_ptr<IDeviceStore> {
    auto store = std::make_unique<DeviceStore>(cfg, &shared->commands);
    shared->device_store = store.get();
    return store;
  };
  components.make_log_store = [](Database& log) -> std::unique_ptr<ILogStore> {
    return std::make_unique<LogStore>(log);
  };
  components.make_protocol = [shared](IBridgeService& service) -> std::unique_ptr<IManagementProtocol> {
    auto* module = dynamic_cast<TBridgeService*>(&service);
    const std::filesystem::path folder =
        module && !module->Host().data_folder.empty() ? module->Host().data_folder : std::filesystem::path(GetDataPath());
    std::function<std::string()> local_ip = [] { return GetLocalIP(); };
    if (module && module->Host().local_ip) local_ip = module->Host().local_ip;

    rpc::ManagementOptions options;
    options.server.secret = protocol::LoadOrCreateSecret(folder / std::string(protocol::kSecretFileName));
    options.methods.commands = &shared->commands;
    options.methods.store_found_device = [shared, &service](Json& record) {
      if (shared->device_store)
        shared->device_store->StoreFoundDevice(record);
      else
        service.CreateDevice(record);
    };
    options.methods.local_ips = [] { return GetLocalIPs(); };
    options.methods.service_control = [](const std::string& action, const Json& arg) {
      if (action == "StartService")
        TServiceControl::StartService(arg);
      else if (action == "StopService")
        TServiceControl::StopService(arg);
      else
        TServiceControl::RestartService(arg);
    };
    options.discovery.local_ip = local_ip;
    options.discovery.local_host = [] { return GetLocalHost(); };
    if (module) {
      options.discovery.is_port_in_use = [](int port) { return IsPortInUse(port); };
      IEventLog* log = module->Host().event_log;
      options.discovery.on_port_occupied = [log](int port) {
        if (log) log->Write(EventType::Information, ServiceText("ResStr_TBridgeSerivce_PortOccupied", port));
      };
    }
    return std::make_unique<rpc::ManagementProtocol>(service, std::move(options));
  };
  return components;
}

}  // namespace pv
