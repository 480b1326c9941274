// The TCP server of the management protocol: connections in the handshake are
// served together by the handshake gate, with a budget of their own; one that
// proves the secret becomes a session with a thread of its own, up to a cap on
// authenticated sessions. A session runs one call at a time, waits a bounded
// time for client callbacks, and pushes the records of the callback channels
// through queues bounded in bytes, one per registration, served by a worker of
// its own. A record's push is made once and shared by every session it goes to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientConnections.h"
#include "pv/RecordQueue.h"
#include "rpc/HandshakeGate.h"
#include "pv/Protocol.h"
#include "pv/TaskWorker.h"

namespace pv::rpc {

class RpcSession;

// Connections still in the handshake have a budget of their own, so that peers
// without the secret cannot take the places of authenticated clients; enough
// that each lives its whole time under a flood of a thousand connections a
// second. Each costs a descriptor and a few hundred bytes; fewer are kept when
// the descriptors left call for it (DescriptorRoom.h).
inline constexpr int kMaxHandshakes = 8192;

// A failure of the call's parameters (answered with -32602).
class InvalidParams : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the server asks of its owner. Every call but OnClosed runs on the
// session's own thread; OnClosed too, as the thread's last act.
class IRpcHandler {
 public:
  virtual ~IRpcHandler() = default;
  virtual void OnAuthenticated(const std::shared_ptr<RpcSession>& session) = 0;
  // Only for sessions that had authenticated.
  virtual void OnClosed(RpcSession& session) = 0;
  // False: the session has its properties already.
  virtual bool OnSetProperties(RpcSession& session, const Json& properties) = 0;
  // Runs a server method; params are checked against `method` already. Returns
  // the answer; throws InvalidParams, or any std::exception for -32000.
  virtual protocol::MethodAnswer OnServerMethod(RpcSession& session, const protocol::ServerMethodInfo& method,
                                                const Json& params) = 0;
};

struct RpcServerOptions {
  std::string secret;            // required
  std::string listen_address;    // "" = every address (IPv6 and IPv4)
  int max_connections = protocol::kMaxConnections;  // authenticated sessions
  int max_handshakes = kMaxHandshakes;              // connections still in the handshake
  std::chrono::milliseconds auth_timeout{protocol::kAuthTimeoutMs};
  std::chrono::milliseconds callback_timeout{protocol::kCallbackTimeoutMs};
  std::chrono::milliseconds send_timeout{protocol::kSendTimeoutMs};
  size_t max_message = protocol::kMaxMessageSize;  // what a client sends
  size_t max_answer = protocol::kMaxAnswerSize;    // one answer of a server method
  size_t max_registrations = protocol::kMaxRegistrations;
  size_t max_push_bytes = protocol::kMaxPushBytes;  // per registration
};

class RpcSession final : public IClientChannel, public std::enable_shared_from_this<RpcSession> {
 public:
  // A connection that proved the secret; Run answers its proof.
  RpcSession(uint64_t id, ProvenConnection connection, const RpcServerOptions& options, IRpcHandler& handler);
  ~RpcSession() override;

  uint64_t Id() const { return id_; }

  // Shuts the connection down from any thread; the session's thread then ends.
  void CloseChannel() override;
  // The peer has closed its side (or the channel is closed): nobody reads an answer.
  bool PeerGone();

  // On the session's thread, inside OnServerMethod: sends the callback request
  // and waits for its answer. Throws when it fails, is refused, the time-out
  // passes (the callback then counts as gone for the rest of the call) or the
  // connection ends.
  Json InvokeCallback(const std::string& name, const std::string& json_text);

  // Queues a push (a whole Channel.Push message, shared with the other sessions
  // that receive it) when this session registered `callback_id` on `channel`;
  // false when it did not. When the registration's pushes would pass
  // max_push_bytes, the oldest give way, and the client gets a record that says
  // how many before the next push of that callback id.
  bool Push(const std::string& channel, const std::string& callback_id, const RecordText& push);
  bool IsRegistered(const std::string& channel, const std::string& callback_id) const;
  // Pushes dropped because the client read too slowly.
  uint64_t DroppedPushes() const { return dropped_pushes_.load(); }
  // Bytes of the pushes waiting, each counted in full (shared ones too).
  size_t PendingPushBytes() const;

  // The session's thread body.
  void Run();

 private:
  enum class ReadStatus { kLine, kTooLarge, kTimeout, kClosed };
  ReadStatus ReadLine(std::string& line, std::optional<SteadyClock::time_point> deadline);
  bool Write(std::string_view message);  // frames; false (and closes) on failure
  bool SendLocked(std::string_view bytes, bool more);  // under write_mutex_
  bool Answer(const Json& id, protocol::MethodAnswer answer);
  // Writes the text as it is made; see the definition for what a failure does.
  bool AnswerText(const Json& id, protocol::TextSource& text);
  bool AnswerError(const Json& id, int code, const std::string& message);
  void HandleRequest(const protocol::RpcRequest& request);
  void HandleServerMethod(const protocol::RpcRequest& request, const protocol::ServerMethodInfo& method);
  void HandleRegister(const protocol::RpcRequest& request, bool register_it);
  // One waiting push written, the registrations taking turns.
  WorkerStep WritePush();

  const int fd_;
  const uint64_t id_;
  const RpcServerOptions& options_;
  IRpcHandler& handler_;
  protocol::LineFramer framer_;
  const Json proof_id_;
  bool properties_set_ = false;

  std::mutex fd_mutex_;  // shutdown never meets a closed descriptor
  bool fd_closed_ = false;
  bool shut_down_ = false;
  protocol::TextSource* writing_text_ = nullptr;  // under fd_mutex_: a close interrupts it
  std::mutex write_mutex_;  // one message at a time on the wire

  using Registration = std::pair<std::string, std::string>;  // (channel, callback id)
  mutable std::mutex channels_mutex_;
  std::map<Registration, RecordQueue> registrations_;  // with the pushes waiting for each
  Registration last_written_;                          // whose push went out last

  uint64_t next_callback_ = 1;
  std::string callback_failure_;  // set once a callback of the running call is gone

  std::atomic<uint64_t> dropped_pushes_{0};
  std::unique_ptr<TaskWorker> push_writer_;
};

class RpcServer {
 public:
  RpcServer(RpcServerOptions options, IRpcHandler& handler);
  ~RpcServer();  // Stop
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Listens on `port` (0: any free one). Throws std::runtime_error when it
  // cannot, and on a session's own thread (a session outlives a started server
  // only while a stop is taking it down).
  void Start(uint16_t port);
  // Stops accepting, closes every session and waits for their threads (also for
  // a server method still running). Throws std::logic_error on a session's own
  // thread, where it would wait for itself. Start and Stop run one at a time.
  void Stop();
  bool Started() const { return started_.load(); }
  uint16_t Port() const { return port_.load(); }

  // Sends the record (its JSON text) to every authenticated session registered
  // under the id: its push is made once, when some session takes it, and shared
  // by them all. Returns that push (null when no session took it).
  RecordText Broadcast(const std::string& channel, const std::string& callback_id, const std::string& record);
  // Open connections, authenticated or not.
  size_t SessionCount() const;
  // Handshakes closed to make room for newer ones.
  uint64_t EvictedHandshakes() const;

 private:
  // On the gate's thread: a session for the connection when a place is free.
  bool TakeOver(ProvenConnection& connection);
  void RunSession(std::shared_ptr<RpcSession> session);
  void Reap();

  const RpcServerOptions options_;
  IRpcHandler& handler_;
  std::mutex lifecycle_mutex_;  // one Start or Stop at a time
  int listen_fd_ = -1;
  std::atomic<bool> started_{false};
  std::atomic<uint16_t> port_{0};
  std::unique_ptr<HandshakeGate> gate_;  // made by Start, ended by Stop

  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::map<uint64_t, std::shared_ptr<RpcSession>> sessions_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
  uint64_t next_id_ = 1;
};

}  // namespace pv::rpc
