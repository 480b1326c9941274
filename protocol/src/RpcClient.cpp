/*
 * Acts as the client of a JSON-RPC service that exchanges one message per line over TCP. Open runs
 * the required order: Connect, then Authenticate, which answers the nonce in the service's hello,
 * then the optional properties. Call sends a request and reads until its answer comes, serving
 * pushes and callbacks on the way through HandleIncidental; ReadPushes does the same reading when
 * no call is waiting. The framer and the nonce have no lock and belong to one thread, while Close
 * may come from another and shares fd_, open_ and shut_ under close_mutex_.
 */
#include "pv/RpcClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace pv::protocol {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what, int error = 0) {
  std::string message = what;
  if (error != 0) message += ": " + std::string(std::strerror(error));
  throw std::runtime_error(message);
}

// Milliseconds left until `deadline`, or -1 for none.
int Remaining(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // A deadline already passed must give 0, since poll takes a negative timeout as an endless wait.
  return left < 0 ? 0 : static_cast<int>(left);
}

// A negative timeout means no deadline. Remaining turns that back into -1, so the value can be
// passed on through nested calls unchanged.
std::optional<Clock::time_point> DeadlineIn(int timeout_ms) {
  if (timeout_ms < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

RpcClient::~RpcClient() { CloseFd(); }

// Takes the descriptor out of fd_ and closes it under the lock, so Close cannot shut down a number
// that the system has meanwhile given to another file. A second call finds -1 and does nothing.
void RpcClient::CloseFd() {
  std::lock_guard lock(close_mutex_);
  open_ = false;
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// The socket is published in fd_ while it connects, so that Close ends the wait.
int RpcClient::ConnectOne(const addrinfo* ai, int timeout_ms) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  {
    // The check of shut_ and the publishing of fd belong under one lock: a Close either comes
    // first and is seen here, or comes later and finds the descriptor to shut down.
    std::lock_guard lock(close_mutex_);
    if (shut_) {
      ::close(fd);
      errno = ECANCELED;
      return -1;
    }
    fd_ = fd;
  }
  int error = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    error = errno;
    // The socket does not block, so a connection under way reports EINPROGRESS and poll waits for
    // its outcome.
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int rc;
      do rc = ::poll(&p, 1, timeout_ms);
      while (rc < 0 && errno == EINTR);
      socklen_t len = sizeof error;
      // Writability alone does not mean success. SO_ERROR holds the result of the connect and
      // leaves error at 0 when it worked.
      if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      if (rc == 0) error = ETIMEDOUT;
      if (rc < 0) error = errno;
    }
  }
  // Close may have run during the wait, so shut_ is looked at again before the descriptor is
  // handed out.
  std::lock_guard lock(close_mutex_);
  if (error == 0 && !shut_) return fd;
  // Withdrawn before the close and under the same lock, so that Close never sees a descriptor that
  // is already gone.
  fd_ = -1;
  ::close(fd);
  // Set last because close may change errno. A shutdown takes precedence over the connect's own
  // error.
  errno = shut_ ? ECANCELED : error;
  return -1;
}

// Starts over from a fresh framer and an empty nonce, so that nothing from an earlier connection
// reaches the new handshake. It leaves shut_ alone: while that is set, ConnectOne refuses with
// ECANCELED.
void RpcClient::Connect(const std::string& host, uint16_t port, int timeout_ms) {
  CloseFd();
  framer_ = LineFramer(kMaxHandshakeMessageSize);
  nonce_.clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) Fail("cannot resolve " + host + ": " + ::gai_strerror(rc));
  int fd = -1, error = 0;
  // Each resolved address gets the full timeout: with two addresses and 5000 ms, the wait can
  // reach 10 seconds. If all fail, the error of the last one is reported.
  for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = ConnectOne(ai, timeout_ms);
    if (fd < 0) error = errno;
  }
  ::freeaddrinfo(list);
  if (fd < 0) Fail("cannot connect to " + host + ":" + service, error);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  std::lock_guard lock(close_mutex_);
  // A Close that came after ConnectOne returned must not be undone by marking the connection open.
  open_ = !shut_;
}

// Only shuts the socket down, which wakes a thread waiting in poll, and leaves the descriptor
// number valid for that thread.
void RpcClient::Close() {
  std::lock_guard lock(close_mutex_);
  shut_ = true;
  open_ = false;
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // the owner's thread closes it
}

void RpcClient::Send(const std::string& framed) {
  const int fd = fd_.load();
  if (fd < 0) Fail("not connected");
  size_t sent = 0;
  // One deadline covers the whole message, however many partial sends it takes.
  const auto deadline = DeadlineIn(kSendTimeoutMs);
  while (sent < framed.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      // The socket may take only part: if 60 of 100 bytes went out, the next round sends 40 from
      // offset 60.
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int rc = ::poll(&p, 1, Remaining(deadline));
      if (rc == 0) Fail("send timed out");
      continue;
    }
    Fail("connection lost while sending", errno);
  }
}

void RpcClient::SendRaw(std::string_view bytes) { Send(std::string(bytes)); }

// Returns the next line that is not empty. A timeout and the end of the connection are statuses,
// but a line above the size limit throws.
RpcClient::ReadStatus RpcClient::ReadLine(std::string& line, int timeout_ms) {
  const auto deadline = DeadlineIn(timeout_ms);
  char buffer[65536];
  for (;;) {
    // The framer is asked before the socket because one recv can bring several lines. Polling
    // first could wait although a complete line is already held.
    switch (framer_.Next(line)) {
      case LineFramer::Status::kMessage:
        if (line.empty()) continue;
        return ReadStatus::kLine;
      case LineFramer::Status::kTooLarge:
        Fail("the service sent a message above the size limit");
      case LineFramer::Status::kNeedMore:
        break;
    }
    const int fd = fd_.load();
    if (fd < 0) return ReadStatus::kClosed;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, Remaining(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return ReadStatus::kTimeout;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      framer_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    // Readiness from poll is only a hint on a non-blocking socket, so a recv without data goes
    // back to waiting.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Reached at the end of the stream or on a hard error. The descriptor stays in fd_ until
    // CloseFd.
    open_ = false;
    return ReadStatus::kClosed;
  }
}

std::optional<std::string> RpcClient::ReadRawLine(int timeout_ms) {
  std::string line;
  if (ReadLine(line, timeout_ms) != ReadStatus::kLine) return std::nullopt;
  return line;
}

// The hello and the authenticating call share one deadline: if the hello took 300 ms, the call has
// that much less. A refusal leaves Call as an exception, so the framer's limit is raised only
// after the service has accepted the proof.
void RpcClient::Authenticate(std::string_view secret) {
  const auto deadline = DeadlineIn(kAuthTimeoutMs);
  std::string line;
  while (nonce_.empty()) {
    const auto status = ReadLine(line, Remaining(deadline));
    if (status == ReadStatus::kTimeout) Fail("no hello from the service");
    if (status == ReadStatus::kClosed) Fail("the service closed the connection");
    auto message = ParseMessage(line);
    if (auto* response = std::get_if<RpcResponse>(&message); response && response->error)
      throw RpcFailure(*response->error);  // refused before the hello (too many connections)
    auto* request = std::get_if<RpcRequest>(&message);
    // Anything else that arrives before the hello is skipped.
    if (!request || request->method != kHelloMethod) continue;
    nonce_ = TJSONFunc::GetString(request->params, "Nonce");
    if (nonce_.empty()) Fail("the service's hello holds no nonce");
  }
  Call(kAuthenticateMethod, Json::array({ComputeProof(secret, nonce_)}), {}, Remaining(deadline));
  // What the client sends stays within kMaxMessageSize; the service's answers may be larger.
  framer_.SetMaxMessage(kMaxAnswerSize);
}

void RpcClient::Open(const std::string& host, uint16_t port, std::string_view secret, const Json& properties,
                     int timeout_ms) {
  Connect(host, port, timeout_ms);
  Authenticate(secret);
  if (properties.is_object()) SetProperties(properties);
}

void RpcClient::SetProperties(const Json& properties) {
  Call(kSetPropertiesMethod, Json::array({properties}), {}, kAuthTimeoutMs);
}

// Deals with whatever the service sends on its own account. Notifications carry no id and get no
// answer, and a push of the wrong shape is ignored. Each request is answered, if only with an
// error, since the service may be waiting for it.
bool RpcClient::HandleIncidental(const RpcRequest& request, const CallbackHandler& on_callback) {
  if (request.notification) {
    if (request.method == kPushMethod && request.params.is_array() && request.params.size() == 3 &&
        request.params[0].is_string() && request.params[1].is_string() && request.params[2].is_string()) {
      if (push_handler_) {
        try {
          push_handler_(Push{request.params[0].get<std::string>(), request.params[1].get<std::string>(),
                             request.params[2].get<std::string>()});
        } catch (...) {
          // A record the handler could not take is dropped; the next one still comes.
        }
      }
    }
    return true;
  }
  if (request.method != kCallbackMethod) {
    Send(Frame(BuildError(request.id, kMethodNotFound, "unknown method " + request.method)));
    return true;
  }
  if (!on_callback) {
    Send(Frame(BuildError(request.id, kMethodNotFound, "no callback is waiting")));
    return true;
  }
  std::string answer;
  // Bad parameters and a handler's std::exception both become an error answer. The Send below
  // stays outside the try, so a broken connection reaches the caller.
  try {
    const Json& p = request.params;
    if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string())
      throw std::invalid_argument("callback parameters must be [name, text]");
    answer = BuildResult(request.id, on_callback(p[0].get<std::string>(), p[1].get<std::string>()));
  } catch (const std::exception& e) {
    answer = BuildError(request.id, kServerMethodFailed, e.what());
  }
  Send(Frame(answer));
  return true;
}

// Returns the result of the matching answer, or throws RpcFailure with the service's error. Lines
// that parse to neither a response nor a request are passed over.
Json RpcClient::Call(std::string_view method, Json params, const CallbackHandler& on_callback, int timeout_ms) {
  const Json id = next_id_++;
  Send(Frame(BuildRequest(id, method, std::move(params))));
  auto deadline = DeadlineIn(timeout_ms);
  std::string line;
  for (;;) {
    const auto status = ReadLine(line, Remaining(deadline));
    if (status == ReadStatus::kTimeout) {
      Close();  // a late answer could no longer be matched to its call
      Fail("no answer to " + std::string(method) + " in time");
    }
    if (status == ReadStatus::kClosed) Fail("the service closed the connection");
    auto message = ParseMessage(line);
    if (auto* response = std::get_if<RpcResponse>(&message)) {
      // An error with a null id is the service's complaint about a line it could not read.
      if (response->id == id || (response->id.is_null() && response->error)) {
        if (response->error) throw RpcFailure(*response->error);
        return std::move(*response->result);
      }
      continue;  // an answer to an earlier call that timed out
    }
    if (auto* request = std::get_if<RpcRequest>(&message)) {
      const auto handling = Clock::now();
      HandleIncidental(*request, on_callback);
      // Time spent in the callback does not count against the service: after a handler that ran 3
      // seconds, the deadline moves 3 seconds later.
      if (deadline) *deadline += Clock::now() - handling;
      continue;
    }
  }
}

Json RpcClient::CallServerMethod(std::string_view name, std::string_view json_text, const CallbackHandler& on_callback,
                                 int timeout_ms) {
  const std::string method = std::string(kServerMethodPrefix) + std::string(name);
  // A name missing from the table is still sent, with the text as its parameter, and the service
  // decides. A known method without an argument, such as GetAllPortList, gets an empty array.
  const auto* info = FindServerMethod(method);
  Json params = Json::array();
  if (!info || info->arg == ArgKind::kText) params.push_back(std::string(json_text));
  if (info && info->has_callback) params.push_back("SearchDevices");
  return Call(method, std::move(params), on_callback, timeout_ms);
}

// An answer that is not a boolean counts as false; an error answer throws.
bool RpcClient::Register(std::string_view channel, std::string_view callback_id, std::string_view manager_id) {
  const Json result = Call(kRegisterMethod, Json::array({channel, callback_id, manager_id}), {}, kCallbackTimeoutMs);
  return result.is_boolean() && result.get<bool>();
}

bool RpcClient::Unregister(std::string_view channel, std::string_view callback_id) {
  const Json result = Call(kUnregisterMethod, Json::array({channel, callback_id}), {}, kCallbackTimeoutMs);
  return result.is_boolean() && result.get<bool>();
}

// The timeout applies to each line, so a steady stream keeps the loop running, and true means a
// quiet spell of that length. False means the connection has ended. Callback requests are declined
// here because no handler is passed.
bool RpcClient::ReadPushes(int timeout_ms) {
  std::string line;
  try {
    for (;;) {
      const auto status = ReadLine(line, timeout_ms);
      if (status == ReadStatus::kTimeout) return true;
      if (status == ReadStatus::kClosed) return false;
      auto message = ParseMessage(line);
      if (auto* request = std::get_if<RpcRequest>(&message)) HandleIncidental(*request, {});
    }
  } catch (...) {
    // A reader thread must not die of a broken stream: the connection ends instead.
    Close();
    return false;
  }
}

}  // namespace pv::protocol
