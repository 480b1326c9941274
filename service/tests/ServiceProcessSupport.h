// For the suites that run the real `portvane` executable: a free management
// port, a bridge configuration to a fake device server, and a data folder with
// a saved bridge and a management port of the test's own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "FakeDeviceServer.h"
#include "ServiceStorage.h"
#include "pv/JSONFunc.h"

namespace pv::testsupport {

inline uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A bridge to the device.
inline Json BridgeConfig(const std::string& name, const pv::testing::FakeDeviceServer& device, bool enable = true) {
  return Json{{"PortName", name},
              {"PortEnable", enable ? "True" : "False"},
              {"WorkMode", "TCPClient"},
              {"StrictBaudrate", "False"},
              {"TCPClients", Json::array({Json{{"Host", device.Host()},
                                               {"Port", std::to_string(device.Port())},
                                               {"BoundIP", ""},
                                               {"RealCom", "False"}}})}};
}

// A saved bridge COM7 to the device, and a management port of the test's own, which it returns.
inline uint16_t SaveBridge(const std::filesystem::path& data, const pv::testing::FakeDeviceServer& device) {
  auto cfg = storage::MakeConfigDatabase(data);
  storage::SaveBridge(*cfg, "COM7", true, BridgeConfig("COM7", device).dump());
  const uint16_t port = FreeTcpPort();
  storage::WriteConfigs(*cfg, "BridgeService", Json{{"ServicePort", port}}.dump());
  return port;
}

}  // namespace pv::testsupport
