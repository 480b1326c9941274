/*
 * Fills a ServiceHost with closures over the port bus, the two libraries and the machine's serial
 * ports. MakeSystemHost first puts the bus and the portlink library into the caller's environment,
 * because the bridge factory copies that environment and would otherwise copy empty members. The
 * host keeps only the address of the event log, which must therefore outlive it.
 */
#include "SystemHost.h"

#include "EngineBridge.h"
#include "portlink.h"
#include "pv/Base.h"
#include "pv/Portlink.h"
#include "pv/PtyPortBus.h"
#include "scoutcmd.h"

#include "pv/SerialComm.h"

namespace pv {
namespace {

std::vector<std::string> BusPorts(const IVirtualPortBus& bus) {
  std::vector<std::string> names;
  const int32_t count = bus.CountVirtualPort();
  for (int32_t i = 0; i < count; ++i) names.push_back(bus.EnumVirtualPort(i));
  return names;
}

}  // namespace

ServiceHost MakeSystemHost(const SystemHostSettings& settings, IEventLog& event_log, TBridgeEnvironment& env) {
  PtyPortSettings ports;
  ports.port_folder = settings.port_folder;
  ports.group = settings.port_group;
  env.ports = MakePtyPortBus(ports);
  env.portlink = MakePortlinkLibrary();

  ServiceHost host;
  host.data_folder = settings.data_folder;
  host.event_log = &event_log;
  host.components = MakeManagementComponents();
  host.make_bridge = [env](TBridgeService& service, const std::string& name, const Json& config) {
    return MakeEngineBridge(service, env, name, config);
  };
  host.is_port_in_use = [](int port) { return IsPortInUse(port); };
  host.local_ip = [] { return GetLocalIP(); };
  host.init_scoutcmd = [](const std::string& json) {
    InitScoutcmd(json.c_str());
    // A refused block changed nothing in the library; the caller must hear of it.
    if (const std::string refusal = ScoutcmdLastError(); !refusal.empty()) throw BridgeServiceError(refusal);
  };
  host.init_portlink = [](const std::string& json) { InitPortlinkParams(json.c_str()); };
  // Held weakly, since a copy of virtual_ports also goes to TSerialCommFunc and must not keep the
  // bus alive. Once the bus is gone, the port list is empty and remove_kept_port reports success,
  // there being no bus left to remove from.
  std::weak_ptr<IVirtualPortBus> bus = env.ports;
  host.virtual_ports = [bus] {
    auto live = bus.lock();
    return live ? BusPorts(*live) : std::vector<std::string>{};
  };
  // The machine's port list includes the service's own ports.
  TSerialCommFunc::SetPortProvider(host.virtual_ports);
  host.machine_ports = [] { return TSerialCommFunc::GetCommList(); };
  host.remove_kept_port = [bus](const std::string& name) {
    auto live = bus.lock();
    return !live || live->Remove(name);
  };
  return host;
}

}  // namespace pv
