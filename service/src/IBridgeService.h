// The process-wide service interface through which the server methods reach the
// service module, and the interfaces by which the management protocol's side of
// the service (server methods, discovery, client connections, device and log
// stores) plugs into it.
//
// Arguments: every JSON argument belongs to the caller. A null Json stands for
// "no object" (the argument text was empty); the callee refuses a missing
// object or a missing required key by throwing. Results belong to the caller.
// Failures: every method may throw an exception derived from std::exception whose
// what() is the message for the client (BridgeServiceError for refusals).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "pv/JSONFunc.h"
#include "pv/Protocol.h"

namespace pv {

class Database;

// A refusal or failure of a service method, with the message for the client.
class BridgeServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service as the server methods see it (one per process).
class IBridgeService {
 public:
  virtual ~IBridgeService() = default;

  // Creates or replaces the bridge of arg's "PortName"; with `save` its row is
  // stored too. Result: whether the new bridge's port is active. A call that
  // fails (the row cannot be written, the bridge cannot be made) throws and
  // leaves the row and the live bridge as they were.
  virtual bool CreateBridge(const Json& arg, bool save) = 0;
  // Deletes the row and the bridge with its port; true, or it throws and
  // leaves both as they were.
  virtual bool DeleteBridge(const Json& arg) = 0;
  // {"DeviceList": [device record...]}
  virtual Json GetDeviceList(const Json& arg) = 0;
  // {"RealPortList": [{"PortName"}...]}: the machine's ports without the virtual ones.
  virtual Json GetRealPortList(const Json& arg) = 0;
  // {"VirtualPortList": [bridge configuration with "PortActive" and "Connected"...]}
  virtual Json GetVirtualPortList(const Json& arg) = 0;
  // Saves a device record (reconfiguring a searched device whose name or IP
  // settings changed). May add "DeviceID" to arg, which a caller then sends on.
  virtual bool CreateDevice(Json& arg) = 0;
  virtual bool DeleteDevice(const Json& arg) = 0;
  // {"AllPortList": [{"PortName"}...]}
  virtual Json GetAllPortList() = 0;
  virtual bool StartBridgeMonitoring(const Json& arg) = 0;
  virtual bool StopBridgeMonitoring(const Json& arg) = 0;
  // The service name ("BridgeService"); the service-control methods act on it.
  virtual std::string GetServiceName() const = 0;
  virtual Json GetBridgeServiceProperties(const Json& arg) = 0;
  virtual bool SetBridgeServiceProperties(const Json& arg) = 0;
  // A JSON array of log records, each with its "LogID", as text made while it
  // is written (it may be large). Malformed conditions throw here.
  virtual std::unique_ptr<protocol::TextSource> GetLogs(const Json& arg) = 0;
  virtual bool DeleteLogs(const Json& arg) = 0;

  // For the client-connection table: when the last client application has gone,
  // monitoring is switched off on every bridge (under the bridge lock).
  virtual void StopAllBridgeMonitoring() = 0;
};

// The process-wide reference: set while the service module exists, else null.
// It does not own the module.
IBridgeService* GetGlobalBridgeService();
void SetGlobalBridgeService(IBridgeService* service);

// Where the trap and monitoring workers hand their records: the push of the
// management protocol on its callback channels.
class IRecordPush {
 public:
  virtual ~IRecordPush() = default;
  // Number of open client connections; records are pushed only while it is > 0.
  virtual size_t ConnectionCount() = 0;
  // Sends the record (the JSON text of an object, pushed as it is) to every
  // client callback registered under `callback_id` on `channel` ("CallBackBase";
  // "Trap" or "Monitoring"): its push is made once and shared by the sessions
  // that receive it. Throws on failure.
  virtual void Broadcast(const std::string& channel, const std::string& callback_id,
                         const std::string& record) = 0;
};

// The management protocol's server and discovery responder, started and stopped
// by the service's lifecycle. Also the record push. The stop calls may come
// again (at the stop and at the destruction); a second call does nothing. Once
// StopServer has returned, no server method runs and none starts.
class IManagementProtocol : public IRecordPush {
 public:
  virtual bool ServerStarted() = 0;
  // Listens on `port` (all addresses). Throws when it cannot.
  virtual void StartServer(uint16_t port) = 0;
  virtual uint16_t ServerPort() = 0;
  virtual void StopServer() = 0;
  // Starts the UDP host-discovery responder; never throws. Result: active.
  virtual bool StartServiceBrowser() = 0;
  virtual void StopServiceBrowser() = 0;
};

// Devices in the configuration database (the protocol helper's DeviceStore).
class IDeviceStore {
 public:
  virtual ~IDeviceStore() = default;
  virtual Json GetDeviceList(const Json& arg) = 0;
  virtual bool CreateDevice(Json& arg) = 0;
  virtual bool DeleteDevice(const Json& arg) = 0;
};

// Log records in the log database (the protocol helper's LogStore). The log
// worker writes; this deletes under the same connection lock and reads through
// connections of its own.
class ILogStore {
 public:
  virtual ~ILogStore() = default;
  virtual std::unique_ptr<protocol::TextSource> GetLogs(const Json& arg) = 0;
  virtual bool DeleteLogs(const Json& arg) = 0;
};

// The parts that the management protocol's side supplies. The service owns what
// these make; the databases passed in outlive them. Any factory may be empty.
struct ServiceComponents {
  std::function<std::unique_ptr<IDeviceStore>(Database& cfg)> make_device_store;
  std::function<std::unique_ptr<ILogStore>(Database& log)> make_log_store;
  // Made once the service module exists; it reaches the module through `service`.
  std::function<std::unique_ptr<IManagementProtocol>(IBridgeService& service)> make_protocol;
};

// Defined by the management protocol's side (service/src/rpc/ManagementComponents.cpp);
// the executable uses it to wire the real parts in.
ServiceComponents MakeManagementComponents();

}  // namespace pv
