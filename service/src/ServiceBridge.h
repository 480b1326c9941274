// The service's view of one live bridge, so that bridge management can be tested
// without pseudo-terminals: the port engine's bridge is adapted to it in
// EngineBridge.cpp, tests use a fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pv/JSONFunc.h"

namespace pv {

class TBridgeService;

struct BridgeClientState {
  std::string host;
  int port = 0;
  bool connected = false;
};

class IServiceBridge {
 public:
  virtual ~IServiceBridge() = default;
  virtual std::string PortName() const = 0;
  // Path of the application that holds the virtual port open; "" when none or
  // when it cannot be read (GetOpened still tells).
  virtual std::string GetPortOpenAppPath() = 0;
  // An application holds the virtual port open.
  virtual bool GetOpened() = 0;
  virtual bool GetActive() = 0;
  virtual std::vector<BridgeClientState> GetTCPClients() = 0;
  virtual bool GetMonitoring() = 0;
  virtual void SetMonitoring(bool on) = 0;
  // Ends the bridge's clients and workers; the port stays.
  virtual void Terminate() = 0;
  // Terminates and, unless keep_port, removes the virtual port. False on failure.
  virtual bool Delete(bool keep_port) = 0;
  // True once nothing runs inside the bridge any more, so it can be destroyed.
  virtual bool CanFree() = 0;
  // A log record through the bridge's own log event.
  virtual void AddLogMessage(const std::string& event, const std::string& type, const std::string& message) = 0;
};

// Makes the bridge of `name` from its configuration and attaches the service's
// handlers to its events. Throws when the bridge cannot be made.
using BridgeFactory =
    std::function<std::unique_ptr<IServiceBridge>(TBridgeService& service, const std::string& name, const Json& config)>;

}  // namespace pv
