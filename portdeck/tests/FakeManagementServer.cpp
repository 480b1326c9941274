/*
 * Listens on a TCP socket and serves each accepted connection on a thread of its own. That thread
 * greets the client with a fresh nonce, demands a valid proof as the first request, then answers
 * requests until the connection ends. Pushes come from other threads, so a mutex per session keeps
 * messages whole on the wire, while mutex_ guards the session list, registrations, call log and
 * handler. Where both are needed, mutex_ is taken first. The destructor shuts the sockets down to
 * wake blocked threads before it joins them.
 */
#include "FakeManagementServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pv::portdeck::testing {

using namespace pv::protocol;

// Shared by the session list, the serving thread and pushes under way. The framer and
// next_callback belong to the serving thread alone; the flags, registrations and counts change
// under the server's mutex_.
struct FakeManagementServer::Session : FakeManagementServer::Callbacks {
  // The last holder closes the descriptor, so that a push under way never
  // writes to a number that meanwhile names another socket.
  ~Session() override {
    if (fd >= 0) ::close(fd);
  }
  int id = 0;
  int fd = -1;
  std::mutex send_mutex;
  LineFramer framer{kMaxMessageSize};
  bool authenticated = false;
  bool open = true;
  bool done = false;  // its thread has left Serve
  std::string app_name;
  std::set<std::string> registered;
  std::map<std::string, int64_t> numbered;  // sent per callback id
  int next_callback = 1;

  // Must not take the server's mutex_, since some callers already hold it.
  void Send(const std::string& message) {
    std::lock_guard lock(send_mutex);
    const std::string framed = Frame(message);
    size_t sent = 0;
    // The kernel may accept only part: if it takes 60 of 100 bytes, the next round sends the other
    // 40 from offset 60.
    while (sent < framed.size()) {
      const ssize_t n = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
  }
  // The next line, or false when the connection ended.
  bool ReadLine(std::string& line) {
    char buffer[65536];
    for (;;) {
      // Buffered lines go first: one recv can bring several, and waiting for more bytes while a
      // whole line is at hand could block forever.
      if (framer.Next(line) == LineFramer::Status::kMessage) return true;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      framer.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
  // Meant for use inside a handler, on the serving thread: Serve's loop is suspended there, so
  // this reads the socket itself. Messages other than the matching response are discarded
  // meanwhile.
  Json Invoke(const std::string& name, const std::string& text) override {
    const std::string id = "cb" + std::to_string(next_callback++);
    Send(BuildRequest(id, kCallbackMethod, Json::array({name, text})));
    std::string line;
    while (ReadLine(line)) {
      RpcMessage message = ParseMessage(line);
      if (auto* response = std::get_if<RpcResponse>(&message); response && response->id == id) {
        if (response->error) throw RpcFailure(*response->error);
        return *response->result;
      }
    }
    throw std::runtime_error("the client went away during a callback");
  }
};

FakeManagementServer::FakeManagementServer(std::string secret, std::string address, bool silent, uint16_t port)
    : secret_(std::move(secret)), silent_(silent) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a restarted server bind its former port while old connections linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake server cannot listen");
  // With port 0 the kernel chose the port, so it is read back for Port().
  socklen_t length = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &length);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeManagementServer::~FakeManagementServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock that AcceptLoop takes after accepting: a late connection is either
    // already listed and shut down here, or sees the flag and is closed by the loop.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& session : sessions_) ::shutdown(session->fd, SHUT_RDWR);
  }
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Joined without the lock, because Serve takes mutex_ on its way out and would deadlock
  // otherwise.
  for (auto& thread : threads) thread.join();
  ::close(listen_fd_);
}

void FakeManagementServer::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeManagementServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The destructor's shutdown makes accept4 fail, which is how the loop normally ends.
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Ended sessions go, so that a long run holds no more than its open ones.
    for (size_t i = 0; i < sessions_.size();) {
      if (sessions_[i]->done) {
        // Joining under mutex_ cannot deadlock: done is set in Serve's last locked section. Both
        // lists are erased at the same index because threads_[i] serves sessions_[i]; i stays put,
        // as the next session moves into its place.
        threads_[i].join();
        sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(i));
        threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    auto session = std::make_shared<Session>();
    session->id = next_session_++;
    session->fd = fd;
    sessions_.push_back(session);
    threads_.emplace_back([this, session] { Serve(session); });
  }
}

void FakeManagementServer::Serve(std::shared_ptr<Session> session) {
  const std::string nonce = MakeNonce();
  // A failed send or a malformed message ends only this session and still reaches the cleanup at
  // the end.
  try {
    if (!silent_) session->Send(BuildNotification(kHelloMethod, Json{{"Protocol", kProtocolVersion}, {"Nonce", nonce}}));
    std::string line;
    while (session->ReadLine(line)) {
      RpcMessage message = ParseMessage(line);
      auto* request = std::get_if<RpcRequest>(&message);
      if (!request || request->notification) continue;
      const Json& p = request->params;
      // The first request decides: a wrong proof or any other method is counted, answered with an
      // error and ends the connection.
      if (!session->authenticated) {
        if (request->method == kAuthenticateMethod && p.is_array() && p.size() == 1 && p[0].is_string() &&
            VerifyProof(secret_, nonce, p[0].get<std::string>())) {
          {
            std::lock_guard lock(mutex_);
            session->authenticated = true;
          }
          session->Send(BuildResult(request->id, true));
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          ++failed_authentications_;
        }
        session->Send(BuildError(request->id, kAuthFailed, "authentication failed"));
        break;
      }
      if (request->method == kSetPropertiesMethod) {
        std::lock_guard lock(mutex_);
        session->app_name = TJSONFunc::GetString(p.at(0), "AppName");
        app_names_.push_back(session->app_name);
        session->Send(BuildResult(request->id, true));
        continue;
      }
      if (request->method == kRegisterMethod) {
        std::lock_guard lock(mutex_);
        const bool added = session->registered.insert(p.at(1).get<std::string>()).second;
        // Answered while mutex_ is held, so no push for this id can overtake the answer. A
        // repeated registration answers false.
        session->Send(BuildResult(request->id, added));
        continue;
      }
      if (request->method == kUnregisterMethod) {
        std::lock_guard lock(mutex_);
        const bool removed = session->registered.erase(p.at(1).get<std::string>()) > 0;
        session->Send(BuildResult(request->id, removed));
        continue;
      }
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        // Logged before the handler runs, so a test can see a call that is still being answered.
        calls_.push_back({session->id, request->method, p});
        handler = handler_;
      }
      // The handler runs on a copy and without mutex_, since it may block in Invoke or call server
      // methods that lock, such as NumberedSent. What it throws becomes an error answer and the
      // session goes on.
      try {
        const Json result = handler ? handler(request->method, p, *session) : Json(true);
        session->Send(BuildResult(request->id, result));
      } catch (const std::exception& e) {
        session->Send(BuildError(request->id, kServerMethodFailed, e.what()));
      }
    }
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  session->open = false;
  // Allows AcceptLoop to join this thread. The descriptor is only shut down here, as a push may
  // still hold the session.
  session->done = true;
  session->registered.clear();
  ::shutdown(session->fd, SHUT_RDWR);
}

void FakeManagementServer::Push(const std::string& callback_id, const std::string& record) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& session : sessions_)
      if (session->open && session->authenticated && session->registered.count(callback_id)) targets.push_back(session);
  }
  // Sent without mutex_, so a client that does not read holds up this push but not the
  // bookkeeping. One failed session does not keep the record from the rest.
  for (auto& session : targets) {
    try {
      session->Send(BuildNotification(kPushMethod, Json::array({std::string(kCallbackChannel), callback_id, record})));
    } catch (...) {
    }
  }
}

// Numbers start at 0, and the count rises only after a successful send, so a failed one uses up no
// number. Reading and raising it are separate locked steps: use one pushing thread per callback
// id, or two records could carry the same number.
void FakeManagementServer::PushNumbered(const std::string& callback_id,
                                        const std::function<std::string(int session, int64_t n)>& make) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& session : sessions_)
      if (session->open && session->authenticated && session->registered.count(callback_id)) targets.push_back(session);
  }
  for (auto& session : targets) {
    int64_t n;
    {
      std::lock_guard lock(mutex_);
      n = session->numbered[callback_id];
    }
    try {
      session->Send(
          BuildNotification(kPushMethod, Json::array({std::string(kCallbackChannel), callback_id, make(session->id, n)})));
    } catch (...) {
      continue;  // not sent
    }
    std::lock_guard lock(mutex_);
    ++session->numbered[callback_id];
  }
}

// A record just sent may not be counted yet, so pause the pushes before relying on exact figures.
Json FakeManagementServer::NumberedSent() {
  std::lock_guard lock(mutex_);
  Json sent = Json::object();
  for (auto& session : sessions_)
    if (session->open)
      for (const auto& [id, n] : session->numbered) sent[std::to_string(session->id)][id] = n;
  return sent;
}

std::vector<FakeManagementServer::Call> FakeManagementServer::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeManagementServer::OpenSessions() {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (auto& session : sessions_) count += session->open;
  return count;
}

int FakeManagementServer::ClientApps() {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (auto& session : sessions_) count += session->open && !session->app_name.empty();
  return count;
}

int FakeManagementServer::Registrations(const std::string& callback_id) {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (auto& session : sessions_) count += session->open && session->registered.count(callback_id) > 0;
  return count;
}

int FakeManagementServer::FailedAuthentications() {
  std::lock_guard lock(mutex_);
  return failed_authentications_;
}

std::vector<std::string> FakeManagementServer::AppNames() {
  std::lock_guard lock(mutex_);
  return app_names_;
}

bool FakeManagementServer::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Checked once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pv::portdeck::testing
