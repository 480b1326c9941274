#include "rpc/RpcServer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "rpc/DescriptorRoom.h"
#include "rpc/RpcChecks.h"

namespace pv::rpc {

using namespace protocol;

namespace {

// A large request leaves its memory in the allocator's free lists, between
// smaller blocks still in use, where it would stay: handing the free pages back
// after it keeps the service from staying at the size of its largest request.
constexpr size_t kTrimAfterRequest = 1024 * 1024;

// The server whose session runs on this thread, so that a stop from inside a
// session fails instead of waiting for itself.
thread_local const RpcServer* tls_session_server = nullptr;

}  // namespace

// ---------------------------------------------------------------- session

RpcSession::RpcSession(uint64_t id, ProvenConnection connection, const RpcServerOptions& options, IRpcHandler& handler)
    : fd_(connection.fd), id_(id), options_(options), handler_(handler), framer_(std::move(connection.framer)),
      proof_id_(std::move(connection.proof_id)) {
  push_writer_ = std::make_unique<TaskWorker>("RpcSession.Push", [this] { return WritePush(); });
}

RpcSession::~RpcSession() {
  push_writer_.reset();
  std::lock_guard lock(fd_mutex_);
  if (!fd_closed_) ::close(fd_);
}

void RpcSession::CloseChannel() {
  std::lock_guard lock(fd_mutex_);
  if (fd_closed_) return;
  ::shutdown(fd_, SHUT_RDWR);
  shut_down_ = true;
  if (writing_text_) writing_text_->Interrupt();  // a text being made stops, not only its sending
}

bool RpcSession::PeerGone() {
  std::lock_guard lock(fd_mutex_);
  if (fd_closed_ || shut_down_) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

RpcSession::ReadStatus RpcSession::ReadLine(std::string& line, std::optional<SteadyClock::time_point> deadline) {
  char buffer[65536];
  for (;;) {
    switch (framer_.Next(line)) {
      case LineFramer::Status::kMessage:
        return ReadStatus::kLine;
      case LineFramer::Status::kTooLarge:
        return ReadStatus::kTooLarge;
      case LineFramer::Status::kNeedMore:
        break;
    }
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kClosed;
    }
    if (rc == 0) return ReadStatus::kTimeout;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      framer_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return ReadStatus::kClosed;
  }
}

bool RpcSession::SendLocked(std::string_view bytes, bool more) {
  // The time-out runs while the peer takes nothing. It takes something when
  // the send buffer accepts bytes, and also when it acknowledges bytes queued
  // already: a reader with a tiny window drains a large buffer in steps too
  // small to make room for a send, but it is reading all the same.
  constexpr int kLookEveryMs = 100;
  auto deadline = SteadyClock::now() + options_.send_timeout;
  std::optional<int> queued;  // bytes the peer had not acknowledged at the last look
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      deadline = SteadyClock::now() + options_.send_timeout;
      queued.reset();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, std::min(RemainingMs(deadline), kLookEveryMs)) > 0) continue;
      int unacknowledged = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0) {
        if (queued && unacknowledged < *queued) deadline = SteadyClock::now() + options_.send_timeout;
        queued = unacknowledged;
      }
      if (SteadyClock::now() < deadline) continue;
    }
    // A peer that takes nothing for the send time-out, or a broken connection.
    CloseChannel();
    return false;
  }
  return true;
}

bool RpcSession::Write(std::string_view message) {
  std::lock_guard lock(write_mutex_);
  return SendLocked(message, true) && SendLocked("\n", false);
}

bool RpcSession::Answer(const Json& id, MethodAnswer answer) {
  if (auto* text = std::get_if<std::unique_ptr<TextSource>>(&answer)) return AnswerText(id, **text);
  return Write(BuildResult(id, std::move(std::get<Json>(answer))));
}

// The text goes out piece by piece as it is made, so the answer is never held
// whole. Until its first byte is sent a failure, or a text above max_answer, is
// answered as the call's error; after that nothing more can be said on the
// line, and the session ends instead.
bool RpcSession::AnswerText(const Json& id, TextSource& text) {
  {
    std::lock_guard lock(fd_mutex_);
    if (shut_down_) return false;
    writing_text_ = &text;
  }
  struct Unregister {
    RpcSession& session;
    ~Unregister() {
      std::lock_guard lock(session.fd_mutex_);
      session.writing_text_ = nullptr;
    }
  } unregister{*this};

  std::unique_lock write(write_mutex_, std::defer_lock);  // taken with the first piece
  std::string out = ResultTextHead(id);
  size_t size = 0;
  bool begun = false, too_large = false, sent = true;
  const auto send = [&](std::string_view piece) {
    AppendEscaped(out, piece);
    size += out.size();
    if (size + kResultTextTail.size() > options_.max_answer) {
      too_large = true;
      return false;
    }
    if (!begun) write.lock();
    begun = true;
    sent = SendLocked(out, true);
    out.clear();
    return sent;
  };
  std::optional<std::string> failure;
  try {
    text.Write(send, [this] { return !PeerGone(); });
    if (!begun && !too_large) send("");  // an empty text
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!sent) return false;  // the connection is closed already
  if (begun && (failure || too_large)) {
    CloseChannel();
    return false;
  }
  if (failure) return AnswerError(id, kServerMethodFailed, *failure);
  if (too_large)
    return AnswerError(id, kMessageTooLarge,
                       "the answer exceeds the limit of " + std::to_string(options_.max_answer) + " bytes");
  return SendLocked(kResultTextTail, true) && SendLocked("\n", false);
}

bool RpcSession::AnswerError(const Json& id, int code, const std::string& message) {
  return Write(BuildError(id, code, message));
}

void RpcSession::Run() {
  framer_.SetMaxMessage(options_.max_message);
  bool open = Answer(proof_id_, true);
  if (open) {
    try {
      handler_.OnAuthenticated(shared_from_this());
    } catch (...) {
      open = false;
    }
  }
  while (open) {
    std::string line;  // a large request's text goes when it has been served
    const auto status = ReadLine(line, std::nullopt);
    if (status == ReadStatus::kClosed) break;
    if (status == ReadStatus::kTooLarge) {
      AnswerError(nullptr, kMessageTooLarge, "message too large");
      continue;
    }
    if (line.empty()) continue;
    const size_t size = line.size();
    {
      auto message = ParseMessage(line);
      std::string().swap(line);  // from here on only its parsed form is needed
      if (auto* invalid = std::get_if<RpcInvalid>(&message)) {
        AnswerError(invalid->id, invalid->error.code, invalid->error.message);
      } else if (auto* request = std::get_if<RpcRequest>(&message); request && !request->notification) {
        HandleRequest(*request);
      }
      // Notifications and stray responses are ignored.
    }
    if (size >= kTrimAfterRequest) ::malloc_trim(0);  // once its parsed form has gone too
  }
  CloseChannel();
  push_writer_->Stop();
  try {
    handler_.OnClosed(*this);
  } catch (...) {
  }
  std::lock_guard lock(fd_mutex_);
  ::close(fd_);
  fd_closed_ = true;
}

void RpcSession::HandleRequest(const RpcRequest& request) {
  const std::string& method = request.method;
  if (method == kSetPropertiesMethod) {
    const Json& p = request.params;
    if (!p.is_array() || p.size() != 1 || !p[0].is_object()) {
      AnswerError(request.id, kInvalidParams, "Session.SetProperties takes [object]");
      return;
    }
    bool kept = false;
    try {
      kept = !properties_set_ && handler_.OnSetProperties(*this, p[0]);
    } catch (const std::exception& e) {
      AnswerError(request.id, kServerMethodFailed, e.what());
      return;
    }
    if (!kept) {
      AnswerError(request.id, kInvalidParams, "the session properties are set already");
      return;
    }
    properties_set_ = true;
    Answer(request.id, true);
  } else if (method == kRegisterMethod || method == kUnregisterMethod) {
    HandleRegister(request, method == kRegisterMethod);
  } else if (method == kAuthenticateMethod) {
    AnswerError(request.id, kInvalidRequest, "the session is authenticated already");
  } else if (const ServerMethodInfo* info = FindServerMethod(method)) {
    HandleServerMethod(request, *info);
  } else {
    AnswerError(request.id, kMethodNotFound, "unknown method " + method);
  }
}

void RpcSession::HandleServerMethod(const RpcRequest& request, const ServerMethodInfo& info) {
  const Json& p = request.params;
  const size_t expected = info.arg == ArgKind::kNone ? 0 : (info.has_callback ? 2 : 1);
  bool valid = p.is_array() && p.size() == expected;
  if (valid && expected >= 1) valid = p[0].is_string();
  if (valid && info.has_callback) valid = IsText(p[1], kMaxNameLength, false);
  if (!valid) {
    std::string shape = expected == 0 ? "[]" : (info.has_callback ? "[text, callback name]" : "[text]");
    AnswerError(request.id, kInvalidParams, std::string(kServerMethodPrefix) + std::string(info.name) + " takes " + shape);
    return;
  }
  callback_failure_.clear();
  MethodAnswer result;
  try {
    result = handler_.OnServerMethod(*this, info, p);
  } catch (const InvalidParams& e) {
    AnswerError(request.id, kInvalidParams, e.what());
    return;
  } catch (const std::exception& e) {
    AnswerError(request.id, kServerMethodFailed, e.what());
    return;
  } catch (...) {
    AnswerError(request.id, kInternalError, "unknown failure");
    return;
  }
  Answer(request.id, std::move(result));
}

void RpcSession::HandleRegister(const RpcRequest& request, bool register_it) {
  const Json& p = request.params;
  const size_t expected = register_it ? 3 : 2;
  bool valid = p.is_array() && p.size() == expected && IsText(p[0], kMaxNameLength, false) &&
               IsText(p[1], kMaxNameLength, false);
  if (valid && register_it) valid = IsText(p[2], kMaxNameLength, true);
  if (!valid) {
    AnswerError(request.id, kInvalidParams,
                register_it ? "Channel.Register takes [channel, callback id, manager id]"
                            : "Channel.Unregister takes [channel, callback id]");
    return;
  }
  const std::string channel = p[0].get<std::string>();
  if (channel != kCallbackChannel) {
    AnswerError(request.id, kInvalidParams, "unknown channel " + channel);
    return;
  }
  const Registration key{channel, p[1].get<std::string>()};
  bool changed = false, full = false;
  {
    std::lock_guard lock(channels_mutex_);
    if (!register_it)
      changed = registrations_.erase(key) > 0;  // its waiting pushes go with it
    else if (registrations_.count(key) == 0 && registrations_.size() >= options_.max_registrations)
      full = true;
    else
      changed = registrations_.try_emplace(key, options_.max_push_bytes, RecordQueue::Drop::kOldest).second;
  }
  if (full) {
    AnswerError(request.id, kInvalidParams,
                "at most " + std::to_string(options_.max_registrations) + " callback registrations per connection");
    return;
  }
  Answer(request.id, changed);
}

Json RpcSession::InvokeCallback(const std::string& name, const std::string& json_text) {
  // After one callback is gone the later ones fail at once with its reason.
  if (!callback_failure_.empty()) throw std::runtime_error(callback_failure_);
  auto gone = [this](std::string reason) {
    callback_failure_ = std::move(reason);
    throw std::runtime_error(callback_failure_);
  };
  const std::string id = "cb" + std::to_string(next_callback_++);
  if (!Write(BuildRequest(id, kCallbackMethod, Json::array({name, json_text})))) gone("the connection to the client is lost");
  const auto deadline = SteadyClock::now() + options_.callback_timeout;
  std::string line;
  for (;;) {
    const auto status = ReadLine(line, deadline);
    if (status == ReadStatus::kTimeout)
      gone("the client did not answer its callback " + name + " within " +
           std::to_string(options_.callback_timeout.count()) + " ms");
    if (status == ReadStatus::kClosed) gone("the connection to the client is lost");
    if (status == ReadStatus::kTooLarge) {
      AnswerError(nullptr, kMessageTooLarge, "message too large");
      continue;
    }
    if (line.empty()) continue;
    auto message = ParseMessage(line);
    if (auto* response = std::get_if<RpcResponse>(&message)) {
      if (response->id != id) continue;
      if (response->error) throw std::runtime_error("the client's callback failed: " + response->error->message);
      return std::move(*response->result);
    }
    if (auto* request = std::get_if<RpcRequest>(&message)) {
      if (!request->notification) AnswerError(request->id, kBusy, "busy: a call of this session waits for a callback answer");
      continue;
    }
    const auto& invalid = std::get<RpcInvalid>(message);
    AnswerError(invalid.id, invalid.error.code, invalid.error.message);
  }
}

bool RpcSession::IsRegistered(const std::string& channel, const std::string& callback_id) const {
  std::lock_guard lock(channels_mutex_);
  return registrations_.count({channel, callback_id}) > 0;
}

// A client that reads too slowly loses the oldest of its pushes, not the
// newest: the latest connection states and data matter most to it, and sessions
// that all fall behind then hold the same shared pushes.
bool RpcSession::Push(const std::string& channel, const std::string& callback_id, const RecordText& push) {
  {
    std::lock_guard lock(channels_mutex_);
    const auto it = registrations_.find(Registration{channel, callback_id});
    if (it == registrations_.end()) return false;
    const uint64_t dropped = it->second.DroppedTotal();
    it->second.Push(push);
    dropped_pushes_ += it->second.DroppedTotal() - dropped;
  }
  push_writer_->Wake();
  return true;
}

size_t RpcSession::PendingPushBytes() const {
  std::lock_guard lock(channels_mutex_);
  size_t bytes = 0;
  for (const auto& [key, pushes] : registrations_) bytes += pushes.Bytes();
  return bytes;
}

WorkerStep RpcSession::WritePush() {
  Registration key;
  std::optional<RecordQueue::Entry> entry;
  {
    std::lock_guard lock(channels_mutex_);
    // Registrations take turns: a flood under one callback id never holds back
    // the pushes of another.
    auto it = registrations_.upper_bound(last_written_);
    for (size_t tried = 0; tried < registrations_.size() && !entry; ++tried, ++it) {
      if (it == registrations_.end()) it = registrations_.begin();
      if ((entry = it->second.Pop())) key = it->first;
    }
    if (!entry) return {};
    last_written_ = key;
  }
  if (entry->dropped_before > 0) {
    const Json loss = LossRecord(key.second, entry->dropped_before, "the client read too slowly",
                                 std::chrono::system_clock::now());
    Write(BuildPush(key.first, key.second, loss.dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  if (entry->text) Write(*entry->text);
  return {.worked = true};
}

// ---------------------------------------------------------------- server

RpcServer::RpcServer(RpcServerOptions options, IRpcHandler& handler) : options_(std::move(options)), handler_(handler) {}

RpcServer::~RpcServer() { Stop(); }

void RpcServer::Start(uint16_t port) {
  // A session runs only while the server is started or stopping; a start from
  // one would race the stop that is taking it down.
  if (tls_session_server == this) throw std::runtime_error("the management server is stopping");
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (started_) return;
  if (options_.secret.empty()) throw std::runtime_error("the management server has no secret");
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET6;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (options_.listen_address.empty()) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else if (inet_pton(AF_INET, options_.listen_address.c_str(), &v4->sin_addr) == 1) {
    family = AF_INET;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, options_.listen_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    throw std::runtime_error("not an IP address to listen on: " + options_.listen_address);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && family == AF_INET6 && options_.listen_address.empty()) {
    // A machine without IPv6: every IPv4 address.
    family = AF_INET;
    address = {};
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    length = sizeof *v4;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) throw std::runtime_error(std::string("cannot make the server socket: ") + std::strerror(errno));
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + std::strerror(error));
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  HandshakeGate::Options gate;
  gate.secret = options_.secret;
  // Each pending handshake holds a descriptor: as many as the system allows.
  RaiseDescriptorLimit();
  gate.max_pending = static_cast<size_t>(std::max(options_.max_handshakes, 1));
  gate.auth_timeout = options_.auth_timeout;
  {
    std::lock_guard lock(mutex_);
    gate_ = std::make_unique<HandshakeGate>(std::move(gate), [this](ProvenConnection& c) { return TakeOver(c); });
  }
  try {
    gate_->Start(listen_fd_);
  } catch (...) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw;
  }
  started_ = true;
}

bool RpcServer::TakeOver(ProvenConnection& connection) {
  Reap();
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= static_cast<size_t>(std::max(options_.max_connections, 0))) return false;
  const uint64_t id = next_id_++;
  auto session = std::make_shared<RpcSession>(id, std::move(connection), options_, handler_);
  sessions_[id] = session;
  try {
    threads_[id] = std::thread([this, session]() mutable { RunSession(std::move(session)); });
  } catch (const std::system_error&) {
    sessions_.erase(id);  // no thread to be had: the connection closes with the session
  }
  return true;
}

void RpcServer::RunSession(std::shared_ptr<RpcSession> session) {
  tls_session_server = this;
  session->Run();
  std::shared_ptr<RpcSession> entry;
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session->Id());
    if (it != sessions_.end()) {
      entry = std::move(it->second);
      sessions_.erase(it);
    }
    finished_.push_back(session->Id());
    ended_cv_.notify_all();
  }
  // Destroyed outside the lock; Stop joins this thread before the server goes.
  entry.reset();
  session.reset();
}

void RpcServer::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

void RpcServer::Stop() {
  if (tls_session_server == this) throw std::logic_error("the management server cannot be stopped from its own session");
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (!started_.exchange(false)) return;
  gate_->Stop();  // no handshake is pending and none becomes a session any more
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::shared_ptr<RpcSession>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) open.push_back(session);
  }
  for (auto& session : open) session->CloseChannel();
  open.clear();
  {
    // A session inside a server method ends when that method returns.
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [this] { return sessions_.empty(); });
  }
  Reap();
}

RecordText RpcServer::Broadcast(const std::string& channel, const std::string& callback_id, const std::string& record) {
  std::vector<std::shared_ptr<RpcSession>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) targets.push_back(session);
  }
  std::erase_if(targets, [&](const auto& session) { return !session->IsRegistered(channel, callback_id); });
  if (targets.empty()) return nullptr;
  const RecordText push = std::make_shared<const std::string>(BuildPush(channel, callback_id, record));
  for (auto& session : targets) session->Push(channel, callback_id, push);
  return push;
}

size_t RpcServer::SessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size() + (gate_ ? gate_->Pending() : 0);
}

uint64_t RpcServer::EvictedHandshakes() const {
  std::lock_guard lock(mutex_);
  return gate_ ? gate_->Evicted() : 0;
}

}  // namespace pv::rpc
