// The real machine behind ServiceHost: the port engine on pseudo-terminals, the
// socket and device command libraries, the machine's serial ports.
#pragma once

#include <memory>
#include <string>

#include "BridgeService.h"
#include "pv/BridgeAXUtils.h"

namespace pv {

struct SystemHostSettings {
  std::filesystem::path data_folder;
  std::string port_folder;  // where the port links are made
  std::string port_group;   // group of the ports' device nodes ("" keeps it)
};

// Needs the main loop (MainLoop::Current()); `env` receives the engine's shared
// parts so that the caller can drop them last.
ServiceHost MakeSystemHost(const SystemHostSettings& settings, IEventLog& event_log, TBridgeEnvironment& env);

}  // namespace pv
