#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "BridgeConnection.h"
#include "Convert.h"
#include "Resolver.h"
#include "Support.h"

namespace pv::portlink {

std::atomic<bool> g_EnabledSystem_SNDBUF_RCVBUF{false};

std::filesystem::path TraceFolder() { return DataFolder() / "BridgeTest"; }

namespace {

long TaskId() { return long(syscall(SYS_gettid)); }

std::string TextOf(const Json& arg, const char* key, bool required) {
  const Json* value = TJSONFunc::GetValue(arg, key);
  if (!value) {
    if (required) throw std::invalid_argument(std::string("Missing \"") + key + "\"");
    return {};
  }
  return TJSONFunc::ValueText(*value);
}

// Trace line: the moment's date and time text, then the step marker and text.
std::string TraceLine(const std::string& text) { return NowStamp().date_time + text; }

void Signal(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// A keep-alive setting in milliseconds; beyond what the system takes it is refused
// (the system would keep its own two hours instead, silently).
int KeepAliveMs(const Json& arg, const char* key, int def) {
  const long long ms = StrToInt64Def(TextOf(arg, key, false), def);
  if (ms > kMaxKeepAliveMs)
    throw std::invalid_argument(std::string("\"") + key + "\" " + std::to_string(ms) + " ms is beyond " +
                                std::to_string(kMaxKeepAliveMs) + " ms, the most the system takes");
  return int(std::max<long long>(ms, std::numeric_limits<int>::min()));
}

}  // namespace

std::shared_ptr<TBridgeTCPClient> TBridgeTCPClient::Create(const Json& arg) {
  return std::shared_ptr<TBridgeTCPClient>(new TBridgeTCPClient(arg));
}

std::shared_ptr<TBridgeTCPClient> TBridgeTCPClient::Self() {
  return std::static_pointer_cast<TBridgeTCPClient>(shared_from_this());
}

// The send task's body and hooks hold the connection while they run; one that
// finds it already going does nothing (its destructor stops the task).
TBridgeTCPClient::TBridgeTCPClient(const Json& arg)
    : TBridgeConnection(arg),
      send_worker_(
          "portlink send",
          [this] {
            const auto keep = weak_from_this().lock();
            return keep ? SendStep() : WorkerStep{};
          },
          TaskWorker::Hooks{
              .refuses = [this] { return closed_.load(); },
              .owner_ended = [this] { return closed_.load(); },
              .on_end =
                  [this] {
                    if (const auto keep = weak_from_this().lock()) SendTaskEnded();
                  },
              .on_error =
                  [this](const std::string& message) {
                    const auto keep = weak_from_this().lock();
                    if (!keep) return;
                    Connect("");
                    DoLog("TBridgeConnection.ExecSendTask", "Error", message);
                  },
          }) {
  params_.host = TextOf(arg, "IP", true);
  if (params_.host.empty()) throw std::invalid_argument("\"IP\" is empty: no host to connect to");
  const int port = StrToInt(TextOf(arg, "Port", true));
  if (port < 1 || port > 65535)
    throw std::invalid_argument("Port " + std::to_string(port) + " is outside 1..65535");
  params_.port = port;
  params_.bound_ip = TextOf(arg, "BoundIP", true);
  const int timeout = StrToIntDef(TextOf(arg, "ConnectTimeout", false), 0);
  params_.timeout_ms = timeout > 0 ? timeout : kDefaultConnectTimeoutMs;
  keep_alive_.enabled = StrToBoolDef(TextOf(arg, "KeepAliveEnabled", false), true);
  keep_alive_.time_ms = KeepAliveMs(arg, "KeepAliveTime", 30000);
  keep_alive_.interval_ms = KeepAliveMs(arg, "KeepAliveInterval", 100);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  read_wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  retire_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TBridgeTCPClient::~TBridgeTCPClient() {
  if (!closed_) Close();
  Retire();
  trace_.reset();
  for (const int fd : {wake_fd_, read_wake_fd_, retire_fd_})
    if (fd >= 0) ::close(fd);
}

// ---- host operations

void TBridgeTCPClient::Open() {
  if (retired_) return;
  try {
    if (closed_.exchange(false)) {
      uint64_t drained;
      while (::read(wake_fd_, &drained, sizeof drained) > 0) {
      }
      // A connect task that outlived the Close tries at once; an Open of a
      // connection that is open keeps the five-second rhythm.
      reopened_ = true;
      WakeWaiters();
    }
    const bool up = Connected();  // asks for the connect task when down
    DoTrap("OnSocketConnected", StateTrap(up));
    if (!(Connected() && ClientConnected())) Connect("");
  } catch (const std::exception& e) {
    Connect("");
    DoLog("TBridgeTCPClient.Open", "Error", e.what());
    throw;
  }
}

void TBridgeTCPClient::Close() {
  try {
    // A connect that completes from now on is dropped, and the report of one
    // that has completed is waited for (unless this thread may pass it).
    MarkClosed();
    Signal(wake_fd_);
    WakeWaiters();
    const bool was_up = connected_;
    // Writes from now on belong to the next session. What the ended one still
    // has goes out after Close returns, without holding it, in its turn (see
    // TSessionLine).
    const auto ended = sessions_.Rotate();
    if (ended.queued) StartDrain();
    if ((ended.socket && ended.socket->Alive()) || was_up) TCPClientDisconnected();
    receive_queue_.Clear();
    WakeWaiters();
  } catch (const std::exception& e) {
    DoLog("TBridgeTCPClient.Close", "Error", e.what());
  }
}

bool TBridgeTCPClient::Connected() {
  const bool up = connected_;
  if (!up && !closed_) Connect("");
  return up;
}

void TBridgeTCPClient::Trigger(const Json& arg) {
  const Json* bridge = TJSONFunc::GetValue(arg, "Bridge");
  if (!bridge) return;
  if (!bridge->is_object()) throw std::invalid_argument("\"Bridge\" is not an object");
  if (TJSONFunc::GetValue(*bridge, "Opened")) SetBridgeOpened(TJSONFunc::GetBoolean(*bridge, "Opened"));
}

void TBridgeTCPClient::SetBridgeOpened(bool value) { TBridgeConnection::SetBridgeOpened(value); }

void TBridgeTCPClient::ReadEventChanged() {
  if (!HasRead()) return;
  // Chunks that waited for a reader go to it now: wake the receive task whether
  // it waits for room or for the peer.
  WakeWaiters();
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(read_wake_fd_, &one, sizeof one);
}

bool TBridgeTCPClient::Read(Bytes& chunk) {
  const bool taken = TBridgeConnection::Read(chunk);
  if (taken) WakeWaiters();  // room for the receive task again
  return taken;
}

bool TBridgeTCPClient::TrySendDirect(TSession& session, std::span<const uint8_t> bytes) {
  if (bytes.empty() || closed_ || !connected_) return false;
  const auto socket = session.BeginDirectSend();
  if (!socket) return false;
  size_t sent = 0, dropped = 0;
  if (!socket->SendSome(bytes, sent).ok() && sent == 0) {  // the send task reports it
    session.EndSend(socket, {}, dropped);
    return false;
  }
  session.EndSend(socket, Bytes(bytes.begin() + std::ptrdiff_t(sent), bytes.end()), dropped);
  if (dropped > 0) ReportLost(dropped, "the connection dropped");
  if (HasMonitor()) DoMonitor("OnSocketWrite", "SocketData", HexText(bytes.first(sent)));
  if (sent < bytes.size()) Send();
  return true;
}

bool TBridgeTCPClient::Write(std::span<const uint8_t> bytes) {
  // Whether the bridge is open is judged when the data is handed over, not when
  // it is sent: the last bytes of a session still go out after its close.
  if (!bridge_opened_) {
    if (HasMonitor()) DoMonitor("OnSocketWrite", "SocketLostData", HexText(bytes));
    return true;
  }
  for (;;) {
    const auto session = CurrentSession();
    if (TrySendDirect(*session, bytes)) return true;
    if (sessions_.Full()) return false;
    if (session->Push(Bytes(bytes.begin(), bytes.end()))) break;
    // Closed meanwhile: the data belongs to the next session.
  }
  Send();
  return true;
}

void TBridgeTCPClient::WriteCommand(std::span<const uint8_t> bytes) {
  for (;;) {
    const auto session = CurrentSession();
    if (TrySendDirect(*session, bytes)) return;
    if (session->PushCommand(Bytes(bytes.begin(), bytes.end()))) break;
  }
  Send();
}

void TBridgeTCPClient::Connect(const std::string& error_class) {
  {
    std::lock_guard lock(task_mutex_);
    if (!trace_ && !retired_) {
      trace_ = std::make_unique<TWriteLogThread>(TraceFolder());
      trace_->SetActivate(true);
    }
    if (closed_ || retired_) return;
    if (connect_running_) {
      connect_requested_ = true;  // served by the running task before it ends
      return;
    }
  }
  DoMonitor("OnSocketConnect", "Thread", Msg(MsgId::TaskNew));
  std::thread previous;
  {
    std::lock_guard lock(task_mutex_);
    if (closed_ || retired_ || connect_running_) return;
    connect_running_ = true;
    connect_requested_ = false;
    previous = std::move(connect_thread_);
    connect_thread_ = StartThread([this, error_class] { ConnectTaskMain(error_class); });
  }
  if (previous.joinable()) previous.join();  // it has ended; only its return is left
}

template <typename Fn>
std::thread TBridgeTCPClient::StartThread(Fn body) {
  return std::thread([self = Self(), body = std::move(body)]() mutable {
    body();
    self.reset();  // may free the connection
    NoteThreadEnd();
  });
}

void TBridgeTCPClient::Retire() {
  std::thread drain, connect, receive, own;
  {
    std::lock_guard lock(task_mutex_);
    retired_ = true;
    closed_ = true;
    // The calling thread's own task (Free from one of its callbacks) cannot be
    // joined here: it is adopted, and joined at the latest when the library is
    // unloaded, which may come as soon as this returns.
    const auto self = std::this_thread::get_id();
    for (auto [from, to] : {std::pair{&connect_thread_, &connect}, std::pair{&receive_thread_, &receive},
                            std::pair{&drain_thread_, &drain}})
      if (from->joinable()) *(from->get_id() == self ? &own : to) = std::move(*from);
  }
  AdoptThread(std::move(own));
  Signal(retire_fd_);
  WakeWaiters();
  // Drops what closed sessions have left at once; this also ends a send under
  // way on a drained socket.
  sessions_.AbortClosed();
  lingering_.CloseAll();
  if (auto socket = CurrentSession()->Socket()) socket->Shutdown();  // wakes a blocked reader
  send_worker_.Stop();
  for (std::thread* t : {&drain, &connect, &receive})
    if (t->joinable()) t->join();
  // The traces are on disk when Free returns, and a task still running (the
  // caller's own, closing from its callback) adds none later: the host may remove
  // the data folder at once.
  TWriteLogThread* trace;
  {
    std::lock_guard lock(task_mutex_);
    trace = trace_.get();
  }
  if (trace) trace->Stop();
}

// ---- sessions

void TBridgeTCPClient::BoundDelivery(std::chrono::milliseconds within) {
  sessions_.GiveUpClosedAt(std::chrono::steady_clock::now() + within);
}

void TBridgeTCPClient::FinishDelivery(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  sessions_.GiveUpClosedAt(deadline);
  const auto delivered = [this] { return retired_ || !sessions_.ClosedWaiting(); };
  ++waiters_;
  std::unique_lock lock(wait_mutex_);
  if (!wait_cv_.wait_until(lock, deadline, delivered)) {
    // A drain that gives up settles its count first (Session.cpp); a session
    // waiting for a connection of its own stops waiting.
    lock.unlock();
    Signal(retire_fd_);
    lock.lock();
    wait_cv_.wait_for(lock, kGiveUpMs, delivered);
  }
  --waiters_;
}

void TBridgeTCPClient::StartDrain() {
  std::thread previous;
  {
    std::lock_guard lock(task_mutex_);
    if (retired_) {
      sessions_.AbortClosed();
      return;
    }
    if (drain_running_) return;  // it serves the new one in its turn
    drain_running_ = true;
    previous = std::move(drain_thread_);
    drain_thread_ = StartThread([this] { DeliverClosedSessions(); });
  }
  if (previous.joinable()) previous.join();  // it has ended; only its return is left
}

void TBridgeTCPClient::DeliverClosedSessions() {
  for (;;) {
    std::shared_ptr<TSession> session;
    {
      std::lock_guard lock(task_mutex_);
      session = sessions_.Oldest();
      if (!session && (lingering_.Empty() || retired_)) {
        drain_running_ = false;
        return;
      }
    }
    // The lingering connections are read between deliveries too, so that their
    // devices go on and end their side.
    // A session closed meanwhile waits at most one look for its turn.
    lingering_.Serve(session ? 0 : TLingering::kLookMs);
    if (!session) continue;
    DeliverClosed(*session);
    sessions_.Delivered(session);
    WakeWaiters();
  }
}

SocketResult TBridgeTCPClient::ConnectClosed(TSession& session) {
  if (session.GivenUp() || !WaitNoAttempt()) return Failure("the connection was freed");
  if (session.Socket()) return {};  // the attempt's
  ConnectParams params = params_;
  params.zero_buffers = !g_EnabledSystem_SNDBUF_RCVBUF;
  LookupHold hold;
  std::shared_ptr<SocketHandle> socket;
  const SocketResult r = ConnectTcp(params, retire_fd_, socket, hold);
  if (r.ok()) {
    ApplyKeepAlive(socket->fd(), keep_alive_);
    session.SetSocket(std::move(socket));
  }
  return r;
}

void TBridgeTCPClient::DeliverClosed(TSession& session) {
  if (!session.Socket()) {
    if (const SocketResult r = ConnectClosed(session); !r.ok()) {
      ReportLost(session.Discard(), "no connection for a session that closed before it connected: " + r.message);
      return;
    }
  }
  const auto end = session.Drain(std::chrono::milliseconds(kDrainStallMs));
  if (end.undelivered > 0) ReportLost(end.undelivered, end.why);
  if (end.lingering) lingering_.Add(end.lingering, std::chrono::milliseconds(kDrainStallMs));
}

bool TBridgeTCPClient::BeginAttempt() {
  ++waiters_;
  std::unique_lock lock(wait_mutex_);
  wait_cv_.wait(lock, [this] { return closed_ || !sessions_.ClosedWaiting(); });
  --waiters_;
  // Both read again: a Close and Open may have come between the wake and here.
  attempting_ = !closed_ && !sessions_.ClosedWaiting();
  return attempting_;
}

bool TBridgeTCPClient::WaitNoAttempt() {
  ++waiters_;
  std::unique_lock lock(wait_mutex_);
  wait_cv_.wait(lock, [this] { return !attempting_ || retired_; });
  --waiters_;
  return !retired_;
}

void TBridgeTCPClient::EndAttempt() {
  {
    std::lock_guard lock(wait_mutex_);
    attempting_ = false;
  }
  WakeWaiters();
}

void TBridgeTCPClient::ReportLost(size_t bytes, const std::string& why) {
  const std::string text = fmt::sprintf("%d bytes were not sent to %s:%d: %s.", bytes, params_.host, params_.port, why);
  DoMonitor("OnSocketWrite", "SocketLostData", text);
  DoLog("TBridgeTCPClient.Write", "SocketLostData", text);
}

// ---- the TCP client

std::shared_ptr<SocketHandle> TBridgeTCPClient::CurrentSocket() const { return CurrentSession()->Socket(); }

bool TBridgeTCPClient::ClientConnected() const {
  auto socket = CurrentSocket();
  return socket && socket->Alive();
}

void TBridgeTCPClient::DropSocket() {
  size_t lost = 0;
  if (auto socket = CurrentSession()->TakeSocket(lost)) {
    lost += socket->Unacknowledged();
    socket->Shutdown();  // closed when its last user lets go
  }
  if (lost > 0) ReportLost(lost, "the connection dropped");
}

Json TBridgeTCPClient::StateTrap(bool connected) const {
  Json data = Json::object();
  data["Type"] = "SocketConnectState";
  data["Host"] = params_.host;
  data["Port"] = std::to_string(params_.port);
  data["State"] = connected ? "Connected" : "Disconnected";
  data["Time"] = NowStamp().time;
  return data;
}

void TBridgeTCPClient::TCPClientConnected() {
  try {
    auto socket = CurrentSocket();
    if (!socket) throw std::runtime_error("Not Connected");
    const SocketResult r = ApplyKeepAlive(socket->fd(), keep_alive_);
    if (!r.ok()) throw std::runtime_error(r.message);
  } catch (const std::exception& e) {
    DoLog("TBridgeTCPClient.TCPClientConnected", "Error", e.what());
  }
  // The flag before the callback: a host that asks Connected() from its
  // connected callback hears the truth.
  connected_ = true;
  InvokeConnected();
  if (closed_) return;  // closed from the callback, which has reported it down
  {
    std::lock_guard lock(task_mutex_);
    connect_requested_ = false;  // the connection that was asked for is here
  }
  if (!closed_) Receive();
  // What the session queued before its connection came up goes out now,
  // commands first, also when no data waits.
  if (!closed_ && CurrentSession()->Waiting()) Send();
  DoMonitor("OnSocketConnected", "Socket", Msg(MsgId::TCPClientConnected, params_.host, params_.port));
  if (!closed_) DoTrap("OnSocketConnected", StateTrap(true));
}

void TBridgeTCPClient::TCPClientDisconnected() {
  connected_ = false;
  try {
    DoMonitor("OnSocketDisconnected", "Socket", Msg(MsgId::TCPClientDisconnected, params_.host, params_.port));
    DoTrap("OnSocketConnected", StateTrap(false));
  } catch (...) {
  }
  InvokeDisconnected();
}

TBridgeTCPClient::Up TBridgeTCPClient::ReportUp(std::shared_ptr<SocketHandle> connected) {
  // Connected too late for the current session: it serves the session closed
  // meanwhile, when that one needs a connection, and is closed otherwise.
  const auto settle = [&](TSessionLine::Taker taker) {
    if (taker == TSessionLine::Taker::kClosed) ApplyKeepAlive(connected->fd(), keep_alive_);
    if (taker == TSessionLine::Taker::kNobody) connected->Shutdown();
    EndAttempt();
  };
  if (!BeginStateReport()) {
    if (connected) settle(sessions_.Give(connected, false));
    EndAttempt();
    return Up::kClosed;
  }
  const StateReportEnd end{*this};
  // Close waits for this report, so no session closes meanwhile.
  if (connected) {
    const auto taker = sessions_.Give(connected, true);
    settle(taker);
    if (taker != TSessionLine::Taker::kCurrent) return Up::kLater;
  }
  EndAttempt();
  TCPClientConnected();
  return Up::kYes;
}

void TBridgeTCPClient::ReportDown() {
  if (!BeginStateReport()) return;
  const StateReportEnd end{*this};
  TCPClientDisconnected();
}

bool TBridgeTCPClient::WaitClosedFor(int ms) {
  ++waiters_;
  std::unique_lock lock(wait_mutex_);
  const bool closed = wait_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return closed_.load(); });
  --waiters_;
  return closed;
}

void TBridgeTCPClient::WaitBeforeNextAttempt(int ms) {
  ++waiters_;
  std::unique_lock lock(wait_mutex_);
  wait_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return closed_ || reopened_; });
  --waiters_;
}

void TBridgeTCPClient::WakeWaiters() {
  if (waiters_ == 0) return;  // the common case on the data path
  { std::lock_guard lock(wait_mutex_); }
  wait_cv_.notify_all();
}

void TBridgeTCPClient::Trace(const std::string& text) {
  TWriteLogThread* trace;
  {
    std::lock_guard lock(task_mutex_);
    trace = trace_.get();
  }
  if (trace) trace->WriteLog(TraceLine(text));
}

// ---- send task

void TBridgeTCPClient::Send() {
  if (closed_) {
    DoMonitor("OnSocketWrite", "Thread", "连接已标识为关闭，退出发送任务");
    return;
  }
  if (!send_worker_.Running()) DoMonitor("OnSocketWrite", "Thread", Msg(MsgId::TaskNew));
  if (!send_worker_.Wake()) DoMonitor("OnSocketWrite", "Thread", "连接已标识为关闭，退出发送任务");
}

SocketResult TBridgeTCPClient::SendChunk(SocketHandle* socket, std::span<const uint8_t> chunk, size_t& sent) {
  sent = 0;
  if (!socket) return {0, "Not Connected"};
  // The receive task marks a socket whose peer has closed it; no extra system
  // call per chunk.
  if (socket->Dead()) return {0, "Connection Closed Gracefully."};
  return socket->SendAll(chunk, sent);
}

WorkerStep TBridgeTCPClient::SendStep() {
  const auto session = CurrentSession();
  auto turn = session->BeginSend();
  if (!turn) return {};
  size_t sent = 0, dropped = 0;
  const SocketResult r =
      turn->chunk.empty() ? SocketResult{} : SendChunk(turn->socket.get(), turn->chunk, sent);
  // What a failed send did not hand to the kernel stays for the same socket: the
  // drain of a closed session counts it, and a dropped connection reports it.
  Bytes unsent;
  if (!r.ok()) unsent.assign(turn->chunk.begin() + std::ptrdiff_t(sent), turn->chunk.end());
  // A send that fails because its session was closed meanwhile (the drain gave
  // up on its socket) is no failure of the connection the host has now.
  const bool session_open = session->EndSend(turn->socket, std::move(unsent), dropped);
  if (dropped > 0) ReportLost(dropped, turn->socket ? "the connection dropped" : "no connection");
  if (r.ok()) {
    if (HasMonitor()) DoMonitor("OnSocketWrite", "SocketData", HexText(turn->chunk));
  } else if (session_open) {
    Connect("");
    DoLog("TBridgeTCPClient.Write", "Error", r.message);
    WaitClosedFor(50);
  }
  return {.worked = true};
}

void TBridgeTCPClient::SendTaskEnded() {
  const long id = TaskId();
  DoMonitor("OnSocketWrite", "Thread", Msg(MsgId::NetTaskFree, params_.host, params_.port, id));
  DoMonitor("OnSocketWrite", "Thread", Msg(MsgId::TaskTerminated, id));
  if (GetActiveDataQueueMgr()) CurrentSession()->ReleaseIfEmpty();
}

// ---- receive task

void TBridgeTCPClient::Receive() {
  {
    std::lock_guard lock(task_mutex_);
    if (closed_ || retired_ || receive_running_) return;
  }
  DoMonitor("OnSocketRead", "Thread", Msg(MsgId::TaskNew));
  std::thread previous;
  {
    std::lock_guard lock(task_mutex_);
    if (closed_ || retired_ || receive_running_) return;
    receive_running_ = true;
    previous = std::move(receive_thread_);
    receive_thread_ = StartThread([this] { ReceiveTaskMain(); });
  }
  if (previous.joinable()) previous.join();
}

void TBridgeTCPClient::Deliver() {
  if (!HasRead()) return;  // chunks wait for ReadBytes
  while (auto chunk = receive_queue_.Pop()) {
    WakeWaiters();
    if (bridge_opened_) {
      InvokeRead(*chunk);
    } else if (HasMonitor()) {
      DoMonitor("OnSocketRead", "SocketLostData", HexText(*chunk));
    }
  }
}

void TBridgeTCPClient::ReceiveLoop(Bytes& buffer) {
  // The connection whose bytes the repair has seen: an escape held back from one
  // connection never goes in front of another's data, also when this task
  // outlives a reconnection.
  std::weak_ptr<SocketHandle> repaired;
  for (;;) {
    Deliver();
    if (receive_queue_.ByteCount() >= kReceiveQueueLimit) {
      // Undelivered chunks stop the reading: TCP then holds the peer back.
      ++waiters_;
      std::unique_lock lock(wait_mutex_);
      wait_cv_.wait(lock,
                    [&] { return closed_ || receive_queue_.ByteCount() < kReceiveQueueLimit || HasRead(); });
      --waiters_;
    }
    if (closed_) return;
    Bytes chunk;
    auto socket = CurrentSocket();
    if (!socket) {
      Connect("");
      return;
    }
    if (repaired.owner_before(socket) || socket.owner_before(repaired)) {
      repair_.Reset();
      repaired = socket;
    }
    // Chunks wait for a reader: its registration wakes this task to deliver them.
    if (!receive_queue_.Empty() && (HasRead() || !socket->WaitReadable(read_wake_fd_))) continue;
    {
      // A dead socket answers at once, with the failure that ends this task.
      size_t n = 0;
      const SocketResult r = socket->Receive(buffer, n);
      if (!r.ok() || n == 0) {
        // The socket of a session that has ended since: the task reads on with
        // the current session's.
        if (!closed_ && socket != CurrentSocket()) continue;
        if (!r.ok()) throw TaskFailure{"EIdSocketError", r.message};
        if (closed_) throw TaskFailure{"EIdNotConnected", "Not Connected"};
        throw TaskFailure{kClosedGracefully, "Connection Closed Gracefully."};
      }
      // What the device sends once its session has ended goes to nobody (its
      // drain reads the rest).
      if (socket->SessionEnded()) continue;
      const std::span<const uint8_t> read(buffer.data(), n);
      const bool repair_changes = real_com_ && (repair_.Flag() != 0 || TRealComObj::LastByteIsEscape(read));
      if (!repair_changes && HasRead() && bridge_opened_ && receive_queue_.Empty()) {
        // Nothing waits before it: handed over straight from the read buffer.
        try {
          if (HasMonitor()) DoMonitor("OnSocketRead", "SocketData", HexText(read));
          InvokeRead(read);
        } catch (const std::exception& e) {
          DoLog("TBridgeTCPClient.Receive", "Error", e.what());
        }
      } else {
        chunk.assign(read.begin(), read.end());
      }
    }
    if (!chunk.empty()) {
      try {
        if (real_com_) repair_.Apply(chunk);
        if (HasMonitor()) DoMonitor("OnSocketRead", "SocketData", HexText(chunk));
        receive_queue_.Push(std::move(chunk));
        Deliver();
      } catch (const std::exception& e) {
        DoLog("TBridgeTCPClient.Receive", "Error", e.what());
      }
    }
    if (closed_ || !Connected()) return;
  }
}

void TBridgeTCPClient::ReceiveTaskMain() {
  const long id = TaskId();
  try {
    DoLog("TBridgeTCPClient.Receive", "Information", "Receive thread started");
    Bytes buffer(64 * 1024);
    ReceiveLoop(buffer);
    DoLog("TBridgeTCPClient.Receive", "Information", "Receive thread done.");
    DoMonitor("OnSocketRead", "Thread", Msg(MsgId::NetTaskFree, params_.host, params_.port, id));
  } catch (const TaskFailure& failure) {
    Connect(failure.class_name == kClosedGracefully ? failure.class_name : "");
    DoLog("ExecReceiveTask", "Error", failure.message);
    const std::string text = "(" + failure.class_name + ")" + failure.message;
    if (!(Connected() || closed_)) DoLog("TBridgeTCPClient.ExecReceiveTask", "Error", text);
    DoMonitor("OnSocketRead", "Thread", fmt::sprintf("%s:%d thread error:%s.", params_.host, params_.port, text));
  } catch (const std::exception& e) {
    Connect("");
    DoLog("ExecReceiveTask", "Error", e.what());
  }
  DoMonitor("OnSocketRead", "Thread", Msg(MsgId::TaskTerminated, id));
  if (GetActiveDataQueueMgr()) receive_queue_.ReleaseIfEmpty();
  std::lock_guard lock(task_mutex_);
  receive_running_ = false;
}

// ---- connect task

void TBridgeTCPClient::ConnectTaskMain(std::string error_class) {
  const long id = TaskId();
  do {
    try {
      ConnectBody(error_class, id);
    } catch (const std::exception& e) {
      EndAttempt();
      DoLog("TBridgeTCPClient.ExecConnectTask", "Error", e.what());
    }
    error_class.clear();
  } while (EndConnectTask());
}

bool TBridgeTCPClient::EndConnectTask() {
  {
    std::lock_guard lock(task_mutex_);
    if (connect_requested_ && !closed_ && !retired_) {
      connect_requested_ = false;
      return true;
    }
  }
  DoMonitor("OnSocketConnect", "Thread", Msg(MsgId::TaskTerminated, TaskId()));
  std::lock_guard lock(task_mutex_);
  // A request that came during the record is served by running on.
  if (connect_requested_ && !closed_ && !retired_) {
    connect_requested_ = false;
    return true;
  }
  connect_running_ = false;
  return false;
}

void TBridgeTCPClient::ConnectBody(std::string error_class, long task_id) {
  const std::string& host = params_.host;
  const int port = params_.port;
  Trace("  1:IOmniTask Begin");
  DoMonitor("OnSocketConnect", "Socket", Msg(MsgId::TryConnecting, host, port));
  if (EqualsNoCase(error_class, kClosedGracefully)) {
    DropSocket();
    ReportDown();
    if (attempted_) {
      ReportDown();
      Trace("  2:IOmniTask 主动断开的识别完成");
    }
  }
  if (!closed_) {
    auto socket = CurrentSocket();
    if (socket && socket->Alive() && socket->Pending() > 0) {
      socket->DiscardInput(socket->Pending());
      Trace("  3:IOmniTask 清除接收缓存完成");
    }
  }

  int last_error = 0;
  int stable_ms = 0;
  for (;;) {
    Trace("  4:IOmniTask 开始循环");
    const bool client_up = ClientConnected();
    if (last_error == 0 && client_up && !connected_ && error_class.empty()) {
      DoMonitor("OnSocketConnect", "Socket", Msg(MsgId::CheckConnected, host, port));
      ReportUp(nullptr);
      Trace("  4.0:IOmniTask 已连接，但没有触发过OnConnected事件");
    }
    if (!client_up && connected_) {
      ReportDown();
      Trace("  4.1:IOmniTask 已断开，但没有触发过OnDisconnected事件");
    }
    if (client_up && connected_) {
      if (WaitClosedFor(10)) break;
      stable_ms += 10;
      Receive();  // when none runs
    } else {
      Trace("  4.4:IOmniTask 状态检测完成");
      if (attempted_) {
        DropSocket();
        ReportDown();
        Trace("  9:IOmniTask ");
      }
      DropSocket();
      Trace("  10:IOmniTask ");
      if (connected_) {
        ReportDown();
        Trace("  12:IOmniTask ");
      }
      // A new connection never stands beside the last session's at the device.
      if (closed_ || !BeginAttempt()) break;
      Trace("  13:IOmniTask ");
      reopened_ = false;
      const auto started = SteadyClock::now();
      ConnectParams params = params_;
      params.zero_buffers = !g_EnabledSystem_SNDBUF_RCVBUF;
      params.send_timeout_ms = kStallLimitMs;
      std::shared_ptr<SocketHandle> socket;
      attempted_ = true;
      const SocketResult r = ConnectTcp(params, wake_fd_, socket, lookup_hold_);
      if (!r.ok()) EndAttempt();
      bool up_now = false;
      if (r.ok()) {
        const Up up = ReportUp(std::move(socket));  // the client's connected event
        if (up == Up::kClosed) break;
        if (up == Up::kLater) continue;  // after the closed session's delivery
        last_error = 0;
        error_class.clear();
        Trace("  14:IOmniTask ");
        up_now = ClientConnected() && connected_;
      } else {
        last_error = r.error;
        const std::string message = Msg(MsgId::ConnectError, host, port, r.message);
        DoMonitor("OnSocketConnect", "Socket", message);
        Trace((r.error != 0 ? "  14.1:IOmniTask " : "  14.2:IOmniTask ") + message);
      }
      if (!up_now) {
        Trace("  15:IOmniTask ");
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
        if (!closed_) WaitBeforeNextAttempt(std::max(kReconnectPeriodMs - int(elapsed), kMinReconnectWaitMs));
        stable_ms = 0;
        Trace("  16:IOmniTask ");
      }
    }

    if (closed_ || retired_) break;
    if (stable_ms < GetTaskMaxWaitFor() || last_error != 0) continue;
    if (connected_ && ClientConnected()) break;
  }
  DoMonitor("OnSocketConnect", "Thread",
            Msg(MsgId::ConnectTaskFree, host, port,
                MsgText(ClientConnected() ? MsgId::Connected : MsgId::Disconnected), task_id));
}

}  // namespace pv::portlink
