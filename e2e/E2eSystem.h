// One running system for a scenario: a temporary folder with the service's data
// and port folders, the service process, and the test front end connected to it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "E2eSupport.h"
#include "Frontend.h"
#include "PortvaneProcess.h"

namespace pv::e2e {

inline constexpr uint16_t kManagementPort = pv::testing::PortvaneProcess::kManagementPort;

// A bridge of one TCP client to a device server on loopback.
inline json BridgeConfig(const std::string& port_name, uint16_t device_port, bool realcom) {
  return json{{"PortName", port_name},
              {"PortEnable", true},
              {"WorkMode", "TCPClient"},
              {"StrictBaudrate", false},
              {"KeepAliveEnabled", true},
              {"TCPClients", json::array({json{{"Host", "127.0.0.1"},
                                               {"Port", std::to_string(device_port)},
                                               {"BoundIP", ""},
                                               {"RealCom", realcom},
                                               {"ConnectTimeout", 3000}}})}};
}

// The port names of a "VirtualPortList" answer.
inline std::vector<std::string> VirtualPortNames(const std::string& answer) {
  std::vector<std::string> names;
  const json list = json::parse(answer, nullptr, false);
  if (!list.is_object() || !list.contains("VirtualPortList")) return names;
  for (const json& bridge : list["VirtualPortList"])
    if (bridge.contains("PortName") && bridge["PortName"].is_string()) names.push_back(bridge["PortName"]);
  return names;
}

struct System {
  TempDir dir;
  pv::testing::PortvaneProcess service{PORTVANE_BINARY, dir.Path() / "data", dir.Path() / "ports"};
  std::unique_ptr<Frontend> frontend;

  // The service stops in order on SIGTERM, whatever the scenario did to it.
  ~System() {
    if (service.Running()) {
      EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
    }
  }

  // Starts the service and waits for its management port.
  void Start() {
    service.Start();
    ASSERT_TRUE(service.WaitReady()) << service.Output();
  }
  json ConnectArg() const {
    return json{{"HostName", "127.0.0.1"}, {"Port", std::to_string(kManagementPort)},
                {"ServiceName", ""}, {"Password", service.Secret()}};
  }
  // Loads the front end's library (once) and connects it.
  void Connect() {
    if (!frontend) frontend = std::make_unique<Frontend>(PORTDECK_LIBRARY);
    ASSERT_TRUE(frontend->ConnectHost(ConnectArg())) << frontend->LastError() << "\n" << service.Output();
  }
  std::filesystem::path Port(const std::string& name) const { return service.PortDir() / name; }
};

}  // namespace pv::e2e
