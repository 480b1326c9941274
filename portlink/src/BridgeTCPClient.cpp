#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

#include "BridgeConnection.h"
#include "Convert.h"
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

}  // namespace

std::shared_ptr<TBridgeTCPClient> TBridgeTCPClient::Create(const Json& arg) {
  // Freed by whoever lets the last reference go, also one of its own task
  // threads (at its very end, or within a send step that holds a reference).
  return std::shared_ptr<TBridgeTCPClient>(new TBridgeTCPClient(arg));
}

TBridgeTCPClient::TBridgeTCPClient(const Json& arg)
    : TBridgeConnection(arg),
      send_worker_(
          "portlink send",
          [this] {
            // A callback of this step may free the connection: it goes when the
            // step is over.
            const auto keep = weak_from_this().lock();
            return keep ? SendStep() : WorkerStep{};
          },
          TaskWorker::Hooks{
              .refuses = [this] { return closed_.load(); },
              .owner_ended = [this] { return closed_.load(); },
              .on_end = [this] { SendTaskEnded(); },
              .on_error =
                  [this](const std::string& message) {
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
  keep_alive_.time_ms = StrToIntDef(TextOf(arg, "KeepAliveTime", false), 30000);
  keep_alive_.interval_ms = StrToIntDef(TextOf(arg, "KeepAliveInterval", false), 100);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  read_wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TBridgeTCPClient::~TBridgeTCPClient() {
  if (!closed_) Close();
  Retire();
  send_worker_.Stop();
  // Threads that ended after Retire.
  for (std::thread* t : {&connect_thread_, &receive_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      AdoptThread(std::move(*t));
    else
      t->join();
  }
  trace_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (read_wake_fd_ >= 0) ::close(read_wake_fd_);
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
    {
      // A connect that completes from now on is dropped, and the report of one
      // that has completed is waited for, unless it is this thread's own (Close
      // from the connected callback).
      std::unique_lock lock(report_mutex_);
      closed_ = true;
      report_cv_.wait(lock, [this] { return !reporting_ || reporter_ == std::this_thread::get_id(); });
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    WakeWaiters();
    std::shared_ptr<SocketHandle> socket;
    Drain drain;
    {
      // Taken as the send task takes its socket and chunk: each queued chunk is
      // either on its way on this socket already or handed over here.
      std::lock_guard lock(socket_mutex_);
      socket = std::move(socket_);
      drain.chunks = send_queue_.TakeAll();
    }
    const bool was_up = connected_;
    const bool alive = socket && socket->Alive();
    if (alive) {
      // Only what waits now: a peer that keeps sending cannot hold Close here.
      socket->DiscardInput(socket->Pending());
      const bool sending = !std::unique_lock(send_mutex_, std::try_to_lock);
      if (drain.chunks.empty() && !sending) {
        socket->Shutdown();  // nothing of the session left to send
      } else {
        // The session's last data still goes out on its own socket, after the
        // chunk being sent now, without holding Close; the receive task wakes.
        socket->ShutdownRead();
        drain.socket = std::move(socket);
        StartDrain(std::move(drain));
      }
    } else if (socket) {
      socket->Shutdown();
    }
    if (alive || was_up) TCPClientDisconnected();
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

bool TBridgeTCPClient::TrySendDirect(std::span<const uint8_t> bytes, bool command) {
  if (bytes.empty() || closed_ || !connected_) return false;
  std::unique_lock lock(send_mutex_, std::try_to_lock);
  if (!lock || !command_queue_.Empty() || !send_queue_.Empty()) return false;
  auto socket = CurrentSocket();
  if (!socket || socket->Dead()) return false;
  size_t sent = 0;
  if (!socket->SendSome(bytes, sent) && sent == 0) return false;  // the send task reports it
  if (sent < bytes.size()) {
    // Queued while the lock is held, so that nothing written later overtakes it.
    (command ? command_queue_ : send_queue_).Push(Bytes(bytes.begin() + std::ptrdiff_t(sent), bytes.end()));
  }
  lock.unlock();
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
  if (TrySendDirect(bytes, false)) return true;
  const size_t queued = send_queue_.ByteCount();
  if (queued != 0 && queued + bytes.size() > kSendQueueLimit) return false;
  TBridgeConnection::Write(bytes);
  Send();
  return true;
}

void TBridgeTCPClient::WriteCommand(std::span<const uint8_t> bytes) {
  if (TrySendDirect(bytes, true)) return;
  TBridgeConnection::WriteCommand(bytes);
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
    auto self = std::static_pointer_cast<TBridgeTCPClient>(shared_from_this());
    connect_thread_ = std::thread([self, error_class]() mutable {
      self->ConnectTaskMain(error_class);
      self.reset();  // may free the connection
      NoteThreadEnd();
    });
    connect_tid_ = connect_thread_.get_id();
  }
  if (previous.joinable()) previous.join();  // it has ended; only its return is left
}

void TBridgeTCPClient::Retire() {
  retired_ = true;
  closed_ = true;
  WakeWaiters();
  // Before the send task is stopped: this also ends a send it has under way on
  // a draining socket.
  StopDrains();
  std::thread connect, receive, own;
  {
    std::lock_guard lock(task_mutex_);
    const auto self = std::this_thread::get_id();
    // The calling thread's own task (Free from one of its callbacks) cannot be
    // joined here: it is adopted, and joined at the latest when the library is
    // unloaded, which may come as soon as this returns.
    for (auto [from, to] : {std::pair{&connect_thread_, &connect}, std::pair{&receive_thread_, &receive}})
      if (from->joinable()) *(from->get_id() == self ? &own : to) = std::move(*from);
  }
  AdoptThread(std::move(own));
  {
    std::lock_guard lock(socket_mutex_);
    if (socket_) socket_->Shutdown();  // wakes a blocked reader
  }
  send_worker_.Stop();
  if (connect.joinable()) connect.join();
  if (receive.joinable()) receive.join();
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

// ---- the TCP client

std::shared_ptr<SocketHandle> TBridgeTCPClient::CurrentSocket() const {
  std::lock_guard lock(socket_mutex_);
  return socket_;
}

bool TBridgeTCPClient::ClientConnected() const {
  auto socket = CurrentSocket();
  return socket && socket->Alive();
}

bool TBridgeTCPClient::DropSocket() {
  std::shared_ptr<SocketHandle> socket;
  {
    std::lock_guard lock(socket_mutex_);
    socket = std::move(socket_);
  }
  if (!socket) return false;
  const bool was_up = socket->Alive();
  socket->Shutdown();  // closed when its last user lets go
  return was_up;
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

bool TBridgeTCPClient::BeginStateReport() {
  std::lock_guard lock(report_mutex_);
  if (closed_) return false;
  reporting_ = true;
  reporter_ = std::this_thread::get_id();
  return true;
}

void TBridgeTCPClient::EndStateReport() {
  {
    std::lock_guard lock(report_mutex_);
    reporting_ = false;
  }
  report_cv_.notify_all();
}

bool TBridgeTCPClient::ReportUp(std::shared_ptr<SocketHandle> connected) {
  if (!BeginStateReport()) {
    if (connected) connected->Shutdown();  // connected too late: closed at once
    return false;
  }
  const StateReportEnd end{*this};
  if (connected) {
    std::lock_guard lock(socket_mutex_);
    socket_ = std::move(connected);
  }
  TCPClientConnected();
  return true;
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

SocketResult TBridgeTCPClient::SendChunk(SocketHandle* socket, std::span<const uint8_t> chunk) {
  if (!socket) return {0, "Not Connected"};
  // The receive task marks a socket whose peer has closed it; no extra system
  // call per chunk.
  if (socket->Dead()) return {0, "Connection Closed Gracefully."};
  return socket->SendAll(chunk);
}

WorkerStep TBridgeTCPClient::SendStep() {
  std::unique_lock lock(send_mutex_);
  std::shared_ptr<SocketHandle> socket;
  std::optional<Bytes> chunk;
  {
    // Together, as Close hands the queue over: a chunk goes out on the socket
    // of the session that queued it.
    std::lock_guard socket_lock(socket_mutex_);
    socket = socket_;
    chunk = command_queue_.Pop();
    if (!chunk) chunk = send_queue_.Pop();
  }
  if (!chunk) return {};
  const SocketResult r = chunk->empty() ? SocketResult{} : SendChunk(socket.get(), *chunk);
  lock.unlock();
  if (r.ok()) {
    if (HasMonitor()) DoMonitor("OnSocketWrite", "SocketData", HexText(*chunk));
  } else {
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
  if (GetActiveDataQueueMgr()) {
    command_queue_.ReleaseIfEmpty();
    send_queue_.ReleaseIfEmpty();
  }
}

// ---- drain of a closed session

void TBridgeTCPClient::StartDrain(Drain drain) {
  std::thread previous;
  {
    std::lock_guard lock(drain_mutex_);
    if (drains_stopped_) {
      drain.socket->Shutdown();
      return;
    }
    drains_.push_back(std::move(drain));
    if (drain_running_) return;
    drain_running_ = true;
    previous = std::move(drain_thread_);
    // Joined by StopDrains (Retire), so it holds no reference to the connection.
    drain_thread_ = std::thread([this] { DrainTaskMain(); });
  }
  if (previous.joinable()) previous.join();  // it has ended; only its return is left
}

void TBridgeTCPClient::DrainTaskMain() {
  for (;;) {
    Drain drain;
    {
      std::lock_guard lock(drain_mutex_);
      if (drains_.empty() || drains_stopped_) {
        drain_running_ = false;
        return;
      }
      drain = std::move(drains_.front());
      drains_.pop_front();
      draining_ = drain.socket;
    }
    RunDrain(drain);
    {
      std::lock_guard lock(drain_mutex_);
      draining_.reset();
    }
    // Unread input would turn the close into a reset.
    drain.socket->DiscardInput(drain.socket->Pending());
    drain.socket->Shutdown();
  }
}

void TBridgeTCPClient::RunDrain(Drain& drain) {
  SocketHandle& socket = *drain.socket;
  size_t unacked = socket.Unacknowledged();
  auto progress_at = SteadyClock::now();
  // The peer takes data when the bytes it has not acknowledged change.
  auto stalled = [&] {
    const size_t now_unacked = socket.Unacknowledged();
    if (now_unacked != unacked) {
      unacked = now_unacked;
      progress_at = SteadyClock::now();
    }
    return SteadyClock::now() - progress_at > std::chrono::milliseconds(kDrainStallMs);
  };
  {
    // The chunk the send task has under way goes first.
    std::unique_lock sending(send_mutex_, std::defer_lock);
    while (!sending.try_lock()) {
      if (drains_stopped_ || stalled()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (const Bytes& chunk : drain.chunks) {
    for (size_t done = 0; done < chunk.size();) {
      if (drains_stopped_) return;
      size_t sent = 0;
      if (!socket.SendSome(std::span(chunk).subspan(done), sent)) return;
      done += sent;
      if (sent > 0) {
        progress_at = SteadyClock::now();
      } else {
        if (stalled()) return;
        socket.WaitWritable(20);
      }
    }
  }
  while (socket.Unacknowledged() > 0) {
    if (drains_stopped_ || stalled()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TBridgeTCPClient::StopDrains() {
  std::thread thread;
  {
    std::lock_guard lock(drain_mutex_);
    drains_stopped_ = true;
    for (Drain& drain : drains_) drain.socket->Shutdown();
    drains_.clear();
    if (draining_) draining_->Shutdown();  // wakes its wait and a send under way
    thread = std::move(drain_thread_);
  }
  if (thread.joinable()) thread.join();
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
    auto self = std::static_pointer_cast<TBridgeTCPClient>(shared_from_this());
    receive_thread_ = std::thread([self]() mutable {
      self->ReceiveTaskMain();
      self.reset();  // may free the connection
      NoteThreadEnd();
    });
    receive_tid_ = receive_thread_.get_id();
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
      if (!r.ok()) throw TaskFailure{"EIdSocketError", r.message};
      if (n == 0) {
        if (closed_) throw TaskFailure{"EIdNotConnected", "Not Connected"};
        throw TaskFailure{kClosedGracefully, "Connection Closed Gracefully."};
      }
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
  int last_error = 0;
  int stable_ms = 0;
  const std::string& host = params_.host;
  const int port = params_.port;

  try {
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
  } catch (...) {
  }
  if (!closed_) {
    try {
      auto socket = CurrentSocket();
      if (socket && socket->Alive() && socket->Pending() > 0) {
        socket->DiscardInput(socket->Pending());
        Trace("  3:IOmniTask 清除接收缓存完成");
      }
    } catch (const std::exception& e) {
      DoMonitor("OnSocketConnect", "Socket", Msg(MsgId::CleanInputBufferError, host, port, e.what()));
    }
  }

  for (;;) {
    bool settled_pass = false;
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
      bool receiving;
      {
        std::lock_guard lock(task_mutex_);
        receiving = receive_running_;
      }
      if (!receiving) Receive();
      settled_pass = true;
    }

    if (!settled_pass) {
      Trace("  4.4:IOmniTask 状态检测完成");
      bool cleaned = false;
      if (attempted_) {
        DropSocket();
        ReportDown();
        Trace("  9:IOmniTask ");
        cleaned = true;
      }
      DropSocket();
      Trace("  10:IOmniTask ");
      cleaned = true;
      if (!cleaned || connected_) {
        ReportDown();
        Trace("  12:IOmniTask ");
      }

      if (closed_) break;
      Trace("  13:IOmniTask ");
      reopened_ = false;
      const auto started = SteadyClock::now();
      ConnectParams params = params_;
      params.zero_buffers = !g_EnabledSystem_SNDBUF_RCVBUF;
      params.send_timeout_ms = kStallLimitMs;
      std::shared_ptr<SocketHandle> socket;
      attempted_ = true;
      const SocketResult r = ConnectTcp(params, wake_fd_, socket);
      bool up_now = false;
      if (r.ok()) {
        if (!ReportUp(std::move(socket))) break;  // the client's connected event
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
        int wait = kReconnectPeriodMs - int(elapsed);
        if (wait <= kMinReconnectWaitMs) wait = kMinReconnectWaitMs;
        if (!closed_) WaitBeforeNextAttempt(wait);
        stable_ms = 0;
        ClientConnected();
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
