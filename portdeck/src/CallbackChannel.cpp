#include "CallbackChannel.h"

#include "pv/Protocol.h"

namespace pv::portdeck {

void CallbackChannel::Configure(std::string host, uint16_t port) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
  port_ = port;
  manager_id_ = protocol::MakeNonce().substr(0, 32);
}

bool CallbackChannel::Register(std::string_view secret, ConnectDeadline& deadline) {
  std::lock_guard lock(mutex_);
  if (registered_) return false;
  auto session = std::make_unique<protocol::RpcClient>();
  struct Unwatch {
    ConnectDeadline& deadline;
    ~Unwatch() { deadline.Watch(nullptr); }
  } unwatch{deadline};
  // No properties: a channel session never counts as a client application.
  // Watched from before the connect: the time-out, or an early end, also ends that.
  deadline.Watch(session.get());
  session->Connect(host_, port_, deadline.RemainingMs());
  deadline.Check();
  session->Authenticate(secret);
  // Set before registering: a push may arrive ahead of the registration's answer.
  session->SetPushHandler([this](const protocol::Push& push) { router_(push.record); });
  if (!session->Register(protocol::kCallbackChannel, callback_id_, manager_id_)) return false;
  deadline.Unwatch();
  session_ = std::move(session);
  registered_ = true;
  reader_ = std::thread([session = session_.get()] { session->ReadPushes(-1); });
  return true;
}

void CallbackChannel::Close() {
  std::unique_ptr<protocol::RpcClient> session;
  std::thread reader;
  {
    std::lock_guard lock(mutex_);
    if (session_) session_->Close();
    session = std::move(session_);
    reader = std::move(reader_);
    registered_ = false;
  }
  if (!reader.joinable()) return;
  if (reader.get_id() == std::this_thread::get_id()) {
    // Closed from inside its own router: the reader is still using the session.
    reader.detach();
    (void)session.release();
    return;
  }
  reader.join();
}

bool CallbackChannel::Registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

}  // namespace pv::portdeck
