// A callback channel manager: a session of its own to the service, registered on
// "CallBackBase" under one callback id, whose reader thread hands every pushed
// record to the router.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ConnectDeadline.h"
#include "pv/RpcClient.h"

namespace pv::portdeck {

class CallbackChannel {
 public:
  using Router = std::function<void(const std::string& record)>;

  CallbackChannel(std::string callback_id, Router router)
      : callback_id_(std::move(callback_id)), router_(std::move(router)) {}
  ~CallbackChannel() { Close(); }
  CallbackChannel(const CallbackChannel&) = delete;
  CallbackChannel& operator=(const CallbackChannel&) = delete;

  // Host and port of the connection, and a new manager id (before every connect).
  void Configure(std::string host, uint16_t port);
  // Opens the channel's session and registers the callback id. False when the
  // service refused the registration (this manager holds the id already); throws
  // on transport and authentication failures, leaving the channel closed.
  bool Register(std::string_view secret, ConnectDeadline& deadline);
  // Closes the session, which ends its registration on the service; the reader
  // thread has ended on return, so no record of this channel is routed afterwards.
  void Close();
  bool Registered() const;
  const std::string& ManagerId() const { return manager_id_; }

 private:
  const std::string callback_id_;
  const Router router_;
  std::string host_;
  uint16_t port_ = 0;
  std::string manager_id_;
  mutable std::mutex mutex_;
  std::unique_ptr<protocol::RpcClient> session_;
  bool registered_ = false;
  std::thread reader_;
};

}  // namespace pv::portdeck
