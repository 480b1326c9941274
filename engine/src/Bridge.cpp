// TBridge: configuration, clients, worker tasks and the end of a bridge.
#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "EngineText.h"
#include "pv/BridgeUtils.h"
#include "pv/TextFunc.h"

namespace pv {

const char* WorkModeText(TBridgeWorkMode mode) {
  switch (mode) {
    case TBridgeWorkMode::wmTCPClient: return "TCPClient";
    case TBridgeWorkMode::wmTCPServer: return "TCPServer";
    case TBridgeWorkMode::wmUDP: return "UDP";
  }
  return "";
}

namespace {

// One worker task runs on one thread for its whole life, so the run of the
// task lives in thread-local storage: a new task on a new thread can never
// touch the run of the task that is just ending.
thread_local std::unique_ptr<TBridgeWorkerRun> tl_run;
thread_local uint64_t tl_task_id = 0;
std::atomic<uint64_t> g_task_ids{0};

// A whole decimal number from a JSON number or text; nullopt for anything else.
std::optional<int64_t> StrictInteger(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  int64_t result = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, result);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return result;
}

}  // namespace

struct TBridge::Task {
  Task(TBridge& bridge, const char* event_name, const char* error_source_name, bool tied_to_rx)
      : event(event_name),
        error_source(error_source_name),
        rx(tied_to_rx),
        runner(std::string(event_name) + ":" + bridge.port_name_, [this, &bridge] { return bridge.TaskStep(*this); },
               TaskWorker::Hooks{
                   .refuses = [&bridge] { return bridge.terminated_.load(); },
                   .owner_ended = [&bridge] { return bridge.terminated_.load(); },
                   .on_end = [this, &bridge] { bridge.TaskEnded(*this); },
                   .on_error = [this, &bridge](const std::string& message) {
                     bridge.AddLogMessage(error_source, "Error", message);
                   },
               }) {}
  const char* const event;
  const char* const error_source;
  const bool rx;
  std::mutex mutex;
  TBridgeWorker worker;
  bool has_run = false;  // a run exists: it keeps its own worker
  bool stepping = false;  // the task's run is in a step
  bool direct = false;    // a pump's caller processes an item itself
  std::condition_variable turn_cv;  // told when `direct` ends
  TaskWorker runner;  // last: stops before the rest goes
};

TBridge::TBridge(std::shared_ptr<IPortlink> portlink, std::string port_name)
    : portlink_(std::move(portlink)), port_name_(std::move(port_name)) {
  rx_task_ = std::make_unique<Task>(*this, "OnRxChar", "TBridge.ExecRxCharTask", true);
  net_task_ = std::make_unique<Task>(*this, "OnWriteToBridge", "TBridge.ExecNetReceiveTask", false);
}

TBridge::~TBridge() {
  Shutdown();
  clients_.clear();
}

void TBridge::Create(const Json* arg) {
  if (arg && !arg->is_object()) throw std::runtime_error("The bridge configuration is not a JSON object.");
  if (arg) {
    rx_char_max_wait_ = TJSONFunc::GetIntegerDef(*arg, "RxCharMaxWait", 0);
    write_to_bridge_max_wait_ = TJSONFunc::GetIntegerDef(*arg, "WriteToBridgeMaxWait", 0);
    if (const Json* forwarding = TJSONFunc::GetValue(*arg, "PacketForwarding")) {
      if (!forwarding->is_object()) throw std::runtime_error("\"PacketForwarding\" is not a JSON object.");
      enable_packet_forwarding_ = TJSONFunc::GetBooleanDef(*forwarding, "EnablePacketForwarding", false);
      if (const Json* definition = TJSONFunc::GetValue(*forwarding, "PacketDefinitior")) {
        if (!definition->is_object())
          throw std::runtime_error("\"PacketForwarding\".\"PacketDefinitior\" is not a JSON object.");
        packet_definitior_.PacketSize = TJSONFunc::GetIntegerDef(*definition, "PacketSize", 500);
        packet_definitior_.IdleTime = TJSONFunc::GetIntegerDef(*definition, "IdleTime", 20);
      }
    }
  }
  Init(arg);
}

void TBridge::Init(const Json* arg) {
  if (!arg) return;
  const Json* mode = TJSONFunc::GetValue(*arg, "WorkMode");
  if (!mode) throw std::runtime_error(engine::Text(engine::kWorkModeCheck));
  const std::string mode_text = TJSONFunc::ValueText(*mode);
  if (EqualsNoCase(mode_text, "TCPClient"))
    work_mode_ = TBridgeWorkMode::wmTCPClient;
  else if (EqualsNoCase(mode_text, "TCPServer"))
    work_mode_ = TBridgeWorkMode::wmTCPServer;
  else if (EqualsNoCase(mode_text, "UDP"))
    work_mode_ = TBridgeWorkMode::wmUDP;
  else
    throw std::runtime_error(engine::Text(engine::kWorkModeError));

  if (!TJSONFunc::GetValue(*arg, "StrictBaudrate"))
    throw std::runtime_error(engine::Text(engine::kStrictBaudrateCheck));
  SetStrictBaudrate(TJSONFunc::GetBooleanDef(*arg, "StrictBaudrate", false));

  if (work_mode_ == TBridgeWorkMode::wmTCPClient) OpenClients(*arg);
}

void TBridge::OpenClients(const Json& arg) {
  const Json* list = TJSONFunc::GetValue(arg, "TCPClients");
  if (!list) throw std::runtime_error("\"TCPClients\" is missing.");
  if (!list->is_array()) throw std::runtime_error("\"TCPClients\" is not a JSON array.");
  // Every element is checked before any connection is opened, so that a bad
  // configuration leaves nothing behind.
  struct Entry {
    const Json* element;
    int32_t port;
    int32_t connect_timeout;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& element = (*list)[i];
    const std::string where = fmt::format("\"TCPClients\"[{}]", i);
    if (!element.is_object()) throw std::runtime_error(where + " is not a JSON object.");
    for (const char* key : {"Host", "Port", "BoundIP", "RealCom"})
      if (!TJSONFunc::GetValue(element, key)) throw std::runtime_error(fmt::format("{} lacks \"{}\".", where, key));
    if (TJSONFunc::GetString(element, "Host").empty())
      throw std::runtime_error(fmt::format("{}.\"Host\" is empty.", where));
    const auto port = StrictInteger(*TJSONFunc::GetValue(element, "Port"));
    if (!port) throw std::runtime_error(fmt::format("{}.\"Port\" is not an integer.", where));
    if (*port < 1 || *port > 65535)
      throw std::runtime_error(fmt::format("{}.\"Port\" {} is not a TCP port.", where, *port));
    int32_t timeout = 0;
    if (const Json* value = TJSONFunc::GetValue(element, "ConnectTimeout")) {
      const auto parsed = StrictInteger(*value);
      if (!parsed || *parsed < INT32_MIN || *parsed > INT32_MAX)
        throw std::runtime_error(fmt::format("{}.\"ConnectTimeout\" is not an integer.", where));
      timeout = static_cast<int32_t>(*parsed);
    }
    entries.push_back({&element, static_cast<int32_t>(*port), timeout});
  }

  const bool keep_alive = TJSONFunc::GetBooleanDef(arg, "KeepAliveEnabled", true);
  const int32_t keep_alive_time = TJSONFunc::GetIntegerDef(arg, "KeepAliveTime", 30000);
  const int32_t keep_alive_interval = TJSONFunc::GetIntegerDef(arg, "KeepAliveInterval", 100);
  const auto registration = [this](TBridgeTCPClient& client) {
    client.RegTrapEvent({&TBridge::SocketOnTrap, this});
    client.RegLogEvent({&TBridge::SocketOnLog, this});
  };
  for (const Entry& entry : entries) {
    const std::string host = TJSONFunc::GetString(*entry.element, "Host");
    bool duplicate = false;
    for (const auto& client : clients_)
      duplicate = duplicate || (client->Port == entry.port && EqualsNoCase(client->Host, host));
    if (duplicate) {
      // Both would write to the one connection of that id: the data would go out twice.
      AddLogMessage("TBridge.Init", "Error",
                    fmt::format("Network client {}:{} is listed twice; the second entry is ignored.", host,
                                entry.port));
      continue;
    }
    auto client = std::make_unique<TBridgeTCPClient>(*this, portlink_);
    client->Host = host;
    client->Port = entry.port;
    client->BoundIP = TJSONFunc::GetString(*entry.element, "BoundIP");
    client->RealCom = TJSONFunc::GetBooleanDef(*entry.element, "RealCom", false);
    client->ConnectTimeout = entry.connect_timeout;
    client->KeepAliveEnabled = keep_alive;
    client->KeepAliveTime = keep_alive_time;
    client->KeepAliveInterval = keep_alive_interval;
    client->DisconnectWhenSerialPortClosed =
        TJSONFunc::GetBooleanDef(*entry.element, "DisconnectWhenSerialPortClosed", false);
    TBridgeTCPClient& opened = *client;
    clients_.push_back(std::move(client));  // listed first, so that the destructor closes it
    opened.Open(registration);
  }
}

std::vector<IBridgeClient*> TBridge::GetTCPClients() const {
  std::vector<IBridgeClient*> result;
  result.reserve(clients_.size());
  for (const auto& client : clients_) result.push_back(client.get());
  return result;
}

void TBridge::SetMonitoring(bool value) {
  monitoring_ = value;
  if (work_mode_ != TBridgeWorkMode::wmTCPClient) return;
  for (const auto& client : clients_)
    client->RegMonitorEvent(value ? PortlinkMonitorEvent{&TBridge::SocketOnMonitor, this}
                                  : PortlinkMonitorEvent{nullptr, nullptr});
}

// ---- handlers

void TBridge::SetOnRxChar(TBridgeOnRxChar h) { Store(on_rx_char_, std::move(h)); }
void TBridge::SetOnNetRead(TBridgeOnNetRead h) { Store(on_net_read_, std::move(h)); }
void TBridge::SetOnBaudRate(TBridgeOnBaudRate h) { Store(on_baud_rate_, std::move(h)); }
void TBridge::SetOnBreak(TBridgeOnBreak h) { Store(on_break_, std::move(h)); }
void TBridge::SetOnDTR(TBridgeOnDTR h) { Store(on_dtr_, std::move(h)); }
void TBridge::SetOnHandflow(TBridgeOnHandflow h) { Store(on_handflow_, std::move(h)); }
void TBridge::SetOnLineControl(TBridgeOnLineControl h) { Store(on_line_control_, std::move(h)); }
void TBridge::SetOnOpenClose(TBridgeOnOpenClose h) { Store(on_open_close_, std::move(h)); }
void TBridge::SetOnRING(TBridgeOnRING h) { Store(on_ring_, std::move(h)); }
void TBridge::SetOnRTS(TBridgeOnRTS h) { Store(on_rts_, std::move(h)); }
void TBridge::SetOnSpecialChars(TBridgeOnSpecialChars h) { Store(on_special_chars_, std::move(h)); }
void TBridge::SetOnTimeouts(TBridgeOnTimeouts h) { Store(on_timeouts_, std::move(h)); }
void TBridge::SetOnMonitor(TBridgeOnMonitor h) { Store(on_monitor_, std::move(h)); }
void TBridge::SetOnTrap(TBridgeOnTrap h) { Store(on_trap_, std::move(h)); }
void TBridge::SetOnLog(TBridgeOnLog h) { Store(on_log_, std::move(h)); }

void TBridge::RaiseOnRxChar(const TBytes& data, int32_t count) {
  if (auto h = Handler(on_rx_char_)) (*h)(*this, data, count);
}
void TBridge::RaiseOnNetRead() {
  if (auto h = Handler(on_net_read_)) (*h)(*this);
}
void TBridge::RaiseOnBaudRate(int32_t value) {
  if (auto h = Handler(on_baud_rate_)) (*h)(*this, value);
}
void TBridge::RaiseOnBreak(bool value) {
  if (auto h = Handler(on_break_)) (*h)(*this, value);
}
void TBridge::RaiseOnDTR(bool value) {
  if (auto h = Handler(on_dtr_)) (*h)(*this, value);
}
void TBridge::RaiseOnLineControl(int32_t stop_bits, int32_t parity, int32_t word_length) {
  if (auto h = Handler(on_line_control_)) (*h)(*this, stop_bits, parity, word_length);
}
void TBridge::RaiseOnOpenClose(bool opened) {
  if (auto h = Handler(on_open_close_)) (*h)(*this, opened);
}
void TBridge::RaiseOnRING(bool value) {
  if (auto h = Handler(on_ring_)) (*h)(*this, value);
}
void TBridge::RaiseOnRTS(bool value) {
  if (auto h = Handler(on_rts_)) (*h)(*this, value);
}

// ---- state waits

bool TBridge::WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  const auto deadline = SteadyClock::now() + timeout;
  ++state_waiters_;
  struct Leave {
    std::atomic<int>& waiters;
    ~Leave() { --waiters; }
  } leave{state_waiters_};
  for (;;) {
    uint64_t generation;
    {
      std::lock_guard lock(state_mutex_);
      generation = state_generation_;
    }
    // Tested outside the lock: `done` may call into the socket library.
    if (done()) return true;
    std::unique_lock lock(state_mutex_);
    if (!state_cv_.wait_until(lock, deadline, [&] { return state_generation_ != generation; })) return done();
  }
}

void TBridge::NotifyStateChange() {
  // The changes told here are atomic stores made before this load; a waiter
  // counts itself before it tests its condition, so one of both sees the other.
  if (state_waiters_.load() == 0) return;
  {
    std::lock_guard lock(state_mutex_);
    ++state_generation_;
  }
  state_cv_.notify_all();
}

TBridge::NetReadQueued TBridge::QueueNetRead(TBytes&& data) {
  const SessionId session = LiveSession();
  const auto gone = [&] { return terminated_.load() || LiveSession() != session; };
  if (session == kNoSession) return NetReadQueued::kNoSession;
  while (net_read_queue_.Bytes() >= kNetReadLimit && !gone())
    WaitFor(std::chrono::hours(1), [&] { return net_read_queue_.Bytes() < kNetReadLimit || gone(); });
  if (gone()) return NetReadQueued::kEnded;
  TBridgeTransData chunk;
  chunk.Data = std::move(data);
  chunk.Session = session;
  net_read_queue_.Push(std::move(chunk));
  return NetReadQueued::kQueued;
}

void TBridge::LogNetDataLost(size_t bytes, const std::string& reason) {
  AddLogMessage("OnWriteToBridge", "LostData",
                fmt::format("{} bytes of network data were not written to port {}: {}.", bytes, port_name_, reason));
}

bool TBridge::PauseRxRead() {
  if (rx_char_queue_.Bytes() < kRxCharLimit) return false;
  rx_paused_ = true;
  if (rx_char_queue_.Bytes() >= kRxCharLimit) return true;
  rx_paused_ = false;
  return false;
}

void TBridge::RxCharTaken() {
  if (rx_char_queue_.Bytes() < kRxCharLimit / 2 && rx_paused_.exchange(false)) ResumePortRead();
}

// ---- worker tasks

void TBridge::ExecRxCharTask(const TBridgeWorker& worker) {
  StartTask(*rx_task_, worker);
  // Ends the task's wait for a stalled client: new items go first.
  if (rx_task_awaits_work_) NotifyStateChange();
}
void TBridge::ExecNetReceiveTask(const TBridgeWorker& worker) { StartTask(*net_task_, worker); }

void TBridge::StartTask(Task& task, const TBridgeWorker& worker) {
  if (terminated_) return;
  {
    // A task with a run keeps its worker: copying the procedure on every demand
    // costs the receive thread dearly. It is taken for the next run.
    std::lock_guard lock(task.mutex);
    if (!task.has_run) task.worker = worker;
  }
  task.runner.Wake();
}

bool TBridge::BeginDirect(const TBridgeWorker& worker) {
  Task& task = *net_task_;
  std::lock_guard lock(task.mutex);
  if (terminated_ || task.stepping || task.direct) return false;
  // The caller's own item is already queued: it goes directly only when nothing
  // is queued ahead of it.
  if (net_read_queue_.Size() != 1) return false;
  if (!task.has_run && !task.worker) task.worker = worker;
  task.direct = true;
  return true;
}

bool TBridge::BeginRxTurn(const TBridgeWorker& worker) {
  Task& task = *rx_task_;
  std::lock_guard lock(task.mutex);
  if (terminated_ || task.stepping || task.direct) return false;
  // A packet may be held only by a run of the task.
  if (enable_packet_forwarding_ && task.has_run) return false;
  // A long queue is the task's: the main loop takes no more than a short turn.
  if (rx_char_queue_.Size() > kRxTurnItems) return false;
  if (!task.has_run && !task.worker) task.worker = worker;
  task.direct = true;
  return true;
}

void TBridge::EndRxTurn() {
  Task& task = *rx_task_;
  {
    std::lock_guard lock(task.mutex);
    task.direct = false;
    task.turn_cv.notify_all();
    bool idle = rx_char_queue_.Empty() && command_send_queue_.Empty();
    // Left for the task: a backlog to offer again, a loss to log within its second.
    for (const auto& client : clients_)
      idle = idle && client->BacklogSize() == 0 && !client->Backlog().LostPending();
    if (idle) return;
  }
  task.runner.Wake();
}

void TBridge::EndDirect() {
  Task& task = *net_task_;
  {
    std::lock_guard lock(task.mutex);
    task.direct = false;
    task.turn_cv.notify_all();
    if (net_read_queue_.Empty()) return;
  }
  task.runner.Wake();
}

WorkerStep TBridge::TaskStep(Task& task) {
  {
    // While a pump's caller processes an item, the task waits: EndDirect wakes it.
    std::lock_guard lock(task.mutex);
    if (task.direct) return {};
    task.stepping = true;
  }
  struct StepEnd {
    Task& task;
    ~StepEnd() {
      std::lock_guard lock(task.mutex);
      task.stepping = false;
    }
  } step_end{task};
  if (!tl_run) {
    TBridgeWorker worker;
    {
      std::lock_guard lock(task.mutex);
      worker = task.worker;
      task.has_run = static_cast<bool>(worker);
    }
    if (!worker) return {};
    tl_task_id = ++g_task_ids;
    AddMonitorMessage(task.event, "Thread", engine::Text(engine::kTaskNew), "BridgeMonitoring");
    tl_run = worker(*this, tl_task_id);
    if (!tl_run) return {};
  }
  try {
    return tl_run->Step();
  } catch (const std::exception& e) {
    // The failed run ends here (a held packet is lost with it); the next demand
    // starts a new one.
    tl_run.reset();
    SetHasRun(task, false);
    AddLogMessage(task.error_source, "Error", e.what());
    return {};
  }
}

void TBridge::SetHasRun(Task& task, bool value) {
  std::lock_guard lock(task.mutex);
  task.has_run = value;
}

void TBridge::TaskEnded(Task& task) {
  if (!tl_run) {
    SetHasRun(task, false);
    return;
  }
  auto run = std::move(tl_run);
  {
    // The end of a run may still send (a held packet): it takes its turn like a
    // step, after a pump's caller that serves the direction has finished.
    std::unique_lock lock(task.mutex);
    task.turn_cv.wait(lock, [&] { return !task.direct; });
    task.stepping = true;
  }
  try {
    run->End(terminated_.load());
  } catch (...) {
    // The end of a run never fails its task.
  }
  run.reset();
  {
    std::lock_guard lock(task.mutex);
    task.stepping = false;
    task.has_run = false;
  }
  AddMonitorMessage(task.event, "Thread", engine::Format(engine::kTaskTerminated, static_cast<int64_t>(tl_task_id)),
                    "BridgeMonitoring");
  if (GetActiveDataQueueMgr()) {
    if (task.rx) {
      rx_char_queue_.ReleaseIfEmpty();
      command_send_queue_.ReleaseIfEmpty();
    } else {
      net_read_queue_.ReleaseIfEmpty();
    }
  }
}

bool TBridge::CanFree() {
  const bool rx_free = !rx_task_->runner.Running();
  const bool net_free = !net_task_->runner.Running();
  bool clients_closed = true;
  if (work_mode_ == TBridgeWorkMode::wmTCPClient)
    for (const auto& client : clients_) clients_closed = clients_closed && client->GetClosed();
  std::string text;
  if (!rx_free) text += "RxCharTask not nil.";
  if (!net_free) text += "NetReceiveTask not nil.";
  if (!clients_closed) text += "TCPClients not closeed.";
  if (!text.empty()) AddLogMessage("TBridge.CanFree", "Information", text);
  return rx_free && net_free && clients_closed;
}

void TBridge::TerminateBridge(const char* reason) {
  if (terminating_.exchange(true)) return;
  stop_reason_ = reason;
  {
    std::lock_guard lock(port_read_mutex_);
    terminated_ = true;
  }
  NotifyStateChange();  // ends the pumps' waits
  // A task waiting for work would otherwise sit out its idle limit. Its current
  // step ends soon: every wait of the pumps gives way to Terminated. The end of
  // its run hands on what it holds.
  rx_task_->runner.Stop();
  net_task_->runner.Stop();
  FinishRx();
  delivered_by_ = SteadyClock::now() + kDeliveryBound;
  // Every session ends at once, so that the deliveries of all clients (and of
  // all bridges that end together) share the one bound.
  if (work_mode_ == TBridgeWorkMode::wmTCPClient)
    for (const auto& client : clients_) client->Disconnect(kDeliveryBound);
}

void TBridge::FinishRx() {
  Task& task = *rx_task_;
  TBridgeWorker worker;
  {
    std::unique_lock lock(task.mutex);
    task.turn_cv.wait(lock, [&] { return !task.direct; });
    worker = task.worker;
  }
  bool left = !rx_char_queue_.Empty() || !command_send_queue_.Empty();
  for (const auto& client : clients_) left = left || client->BacklogSize() > 0 || client->Backlog().LostPending();
  if (!worker || !left) return;
  if (auto run = worker(*this, ++g_task_ids)) run->End(true);
}

void TBridge::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  try {
    TerminateBridge(stop_reason_.load());
  } catch (...) {
    // The bridge goes all the same.
  }
  rx_task_->runner.Stop();
  net_task_->runner.Stop();
  if (work_mode_ != TBridgeWorkMode::wmTCPClient) return;
  for (const auto& client : clients_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(delivered_by_ - SteadyClock::now());
    client->Close(std::max(left, std::chrono::milliseconds(1)));
  }
}

}  // namespace pv
