// The service's side of the management protocol, put together: the TCP server
// with its sessions, the table of client connections, the twenty server methods
// and the host-discovery responder. The service module starts and stops it
// through IManagementProtocol and pushes its records through it.
#pragma once

#include <memory>
#include <string>

#include "ClientConnections.h"
#include "DSBridgeManager.h"
#include "Discovery.h"
#include "IBridgeService.h"
#include "rpc/RpcServer.h"

namespace pv::rpc {

struct ManagementOptions {
  RpcServerOptions server;                 // secret required
  TDSBridgeManager::Deps methods;          // `service` is filled in
  DiscoveryResponder::Deps discovery;      // port and started state are filled in
  std::chrono::milliseconds close_delay{100};
};

class ManagementProtocol final : public IManagementProtocol, private IRpcHandler {
 public:
  ManagementProtocol(IBridgeService& service, ManagementOptions options);
  ~ManagementProtocol() override;  // stops discovery and server, cancels a pending close

  // IRecordPush
  size_t ConnectionCount() override { return connections_.Count(); }
  void Broadcast(const std::string& channel, const std::string& callback_id, const std::string& record) override;

  // IManagementProtocol
  bool ServerStarted() override { return server_.Started(); }
  void StartServer(uint16_t port) override;
  uint16_t ServerPort() override { return server_.Port(); }
  void StopServer() override;
  bool StartServiceBrowser() override { return discovery_.Start(); }
  void StopServiceBrowser() override { discovery_.Stop(); }

  ClientConnections& Connections() { return connections_; }
  size_t SessionCount() const { return server_.SessionCount(); }

 private:
  void OnAuthenticated(const std::shared_ptr<RpcSession>& session) override;
  void OnClosed(RpcSession& session) override;
  bool OnSetProperties(RpcSession& session, const Json& properties) override;
  protocol::MethodAnswer OnServerMethod(RpcSession& session, const protocol::ServerMethodInfo& method,
                                        const Json& params) override;

  IBridgeService& service_;
  TDSBridgeManager methods_;
  ClientConnections connections_;
  DiscoveryResponder discovery_;
  RpcServer server_;  // last: its sessions end before what they call goes
};

}  // namespace pv::rpc
