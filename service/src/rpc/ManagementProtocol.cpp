/*
 * Joins the client table, the server methods, the discovery responder and the RPC server into one
 * object. The server calls back through the handler methods here: an authenticated session enters
 * the table, its method calls go to methods_, and its end removes it. Broadcasts go the other way,
 * from the service to the registered sessions.
 */
#include "rpc/ManagementProtocol.h"

namespace pv::rpc {
namespace {

TDSBridgeManager::Deps MethodDeps(IBridgeService& service, TDSBridgeManager::Deps deps) {
  deps.service = &service;
  return deps;
}

}  // namespace

ManagementProtocol::ManagementProtocol(IBridgeService& service, ManagementOptions options)
    : service_(service),
      methods_(MethodDeps(service, std::move(options.methods))),
      connections_(ClientConnections::Hooks{[&service] { service.StopAllBridgeMonitoring(); }, options.close_delay}),
      discovery_([&] {
        auto deps = std::move(options.discovery);
        deps.service_name = service.GetServiceName();
        // server_ is constructed after discovery_, so these two lambdas must read it only when
        // called, not during construction.
        deps.server_port = [this] { return server_.Port(); };
        deps.server_started = [this] { return server_.Started(); };
        return deps;
      }()),
      server_(std::move(options.server), *this) {}

ManagementProtocol::~ManagementProtocol() {
  // Members are destroyed in reverse order, server_ before discovery_, whose lambdas read it;
  // hence discovery stops first.
  discovery_.Stop();
  connections_.Stop();
  server_.Stop();
}

void ManagementProtocol::StartServer(uint16_t port) {
  server_.Start(port);  // throws before anything changed when it cannot start
  connections_.Resume();
}

void ManagementProtocol::StopServer() {
  connections_.Stop();  // no delayed close outlives the server
  server_.Stop();
}

void ManagementProtocol::Broadcast(const std::string& channel, const std::string& callback_id,
                                   const std::string& record) {
  server_.Broadcast(channel, callback_id, record);
}

void ManagementProtocol::OnAuthenticated(const std::shared_ptr<RpcSession>& session) { connections_.Connect(session); }

void ManagementProtocol::OnClosed(RpcSession& session) { connections_.Disconnect(&session); }

// On false the session answers with an invalid-params error.
bool ManagementProtocol::OnSetProperties(RpcSession& session, const Json& properties) {
  return connections_.SetProperties(&session, properties);
}

protocol::MethodAnswer ManagementProtocol::OnServerMethod(RpcSession& session, const protocol::ServerMethodInfo& method,
                                                          const Json& params) {
  TDSBridgeManager::ClientCallback callback;
  if (method.has_callback) {
    // The session has already checked that params holds two entries, the second a non-empty
    // string.
    const std::string name = params.at(1).get<std::string>();
    // InvokeCallback reads the client's reply from the session's own socket, so it must run on the
    // session's thread before this call returns.
    callback = [&session, name](const std::string& text) { session.InvokeCallback(name, text); };
  }
  return methods_.Call(method, params, callback);
}

}  // namespace pv::rpc
