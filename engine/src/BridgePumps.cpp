// The two data pumps: port to network (with packet forwarding and the RealCom
// commands ahead of data) and network to port.
#include "pv/BridgePumps.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "EngineText.h"
#include "pv/BridgeUtils.h"
#include "pv/RealCom.h"

namespace pv {
namespace {

using std::chrono::milliseconds;

// What a pump does with one item, shared by its task's run and by the fast
// path on the caller's thread.
class Pump {
 public:
  Pump(TBridge& bridge, const TAddMonitoring& add_monitoring) : bridge_(bridge), add_monitoring_(add_monitoring) {}

 protected:

  void Record(const char* event, const char* type, std::span<const uint8_t> bytes) {
    if (bridge_.GetMonitoring()) Record(event, type, engine::HexText(bytes));
  }
  void Record(const char* event, const char* type, const std::string& message) {
    if (!bridge_.GetMonitoring()) return;
    if (!add_monitoring_) return bridge_.AddMonitorMessage(event, type, message, "BridgeMonitoring");
    add_monitoring_("BridgeMonitoring", event, [&](Json& data) {
      data["PortName"] = bridge_.GetPortName();
      data["Type"] = type;
      data["Message"] = message;
    });
  }

  TBridge& bridge_;
  const TAddMonitoring& add_monitoring_;
};

// Port to network: the routine both the task and the main loop's turn run.
class RxCharPump : public Pump {
 public:
  using Pump::Pump;

  // How long the task waits before it offers a stalled client its backlog again.
  static constexpr milliseconds kBacklogRetry{10};

  enum class Next {
    kWorked,       // took a step: another may follow at once
    kIdle,         // nothing to do (wake_after: a held packet or a loss to log)
    kRetryLater,   // only backlogs are left: offered again after kBacklogRetry
    kHoldBack,     // every connected client is full: the data waits, and the application with it
    kTaskWaits,    // the data must wait for clients, which only the task may do
  };
  struct Turn {
    Next next;
    SteadyClock::duration wake_after = SteadyClock::duration::max();
  };

  // One step of the direction: a command (they go first, to RealCom clients
  // only); else the clients' backlogs offered again and one queued item handed
  // on: data to every client, a setting to the RealCom clients, a mark to all.
  // Each client takes the stream in its own order; one that refuses keeps what
  // it refused, within its bound, and loses alone (on record) what does not fit.
  // `on_task`: the task may wait; the main loop leaves every wait to it.
  Turn Step(bool on_task) {
    if (TBytes command; bridge_.CommandSendQueue().TryPop(command)) {
      SendCommand(command);
      return {Next::kWorked};
    }
    OfferBacklogs();
    if (!on_task && WouldWaitForClients()) return {Next::kTaskWaits};
    const bool forwarding = bridge_.GetEnablePacketForwarding();
    TBridgeTransData item;
    if (!bridge_.RxCharQueue().TryPop(item)) {
      if (forwarding && !held_.Data.empty()) {
        const auto age = Age(SteadyClock::now());
        const TPacketDefinitior limits = bridge_.GetPacketDefinitior();
        if (age < milliseconds(limits.IdleTime) && static_cast<int64_t>(held_.Data.size()) < limits.PacketSize)
          return {Next::kIdle, std::min(milliseconds(limits.IdleTime) - age, LogLosses())};
        if (NoRoomFor(held_.Data)) return {Next::kHoldBack};
        SendData(std::exchange(held_, {}).Data, on_task);
        return {Next::kWorked};
      }
      const auto log_after = LogLosses();
      if (AnyBacklog()) return {Next::kRetryLater};
      return {Next::kIdle, log_after};
    }
    if (!item.Data.empty()) return StepData(std::move(item), forwarding, on_task);
    // A setting or mark: the data before it goes first, a held packet too.
    bridge_.RxCharTaken();
    if (!held_.Data.empty()) SendData(std::exchange(held_, {}).Data, on_task);
    if (item.Setting) SendSetting(*item.Setting);
    if (item.PortOpened) SendMark(*item.PortOpened);
    return {Next::kWorked};
  }

  // Called when the run ends: a held packet is sent, every loss logged. When
  // the bridge ends, everything it took goes too: the backlogs, the held packet
  // and the queue, in their order, handed to every client that takes them
  // without waiting; what a client cannot take is lost for it, on record.
  void Finish(bool terminated) {
    if (terminated) {
      for (TBytes command; bridge_.CommandSendQueue().TryPop(command);) SendCommand(command);
      OfferBacklogs();
    }
    if (!held_.Data.empty()) SendData(std::exchange(held_, {}).Data, !terminated);
    if (terminated) {
      for (TBridgeTransData item; bridge_.RxCharQueue().TryPop(item);) {
        if (!item.Data.empty()) SendData(item.Data, false);
        if (item.Setting) SendSetting(*item.Setting);
        if (item.PortOpened) SendMark(*item.PortOpened);
      }
      for (const auto& client : bridge_.Clients()) DropBacklog(*client, bridge_.StopReason());
    }
    for (const auto& client : bridge_.Clients()) LogLoss(*client, true);
  }

 private:
  Turn StepData(TBridgeTransData chunk, bool forwarding, bool on_task) {
    if (forwarding) {
      const TPacketDefinitior limits = bridge_.GetPacketDefinitior();
      if (held_.Data.empty()) {
        bridge_.RxCharTaken();
        held_ = std::move(chunk);
        return {Next::kWorked};
      }
      if (Age(chunk.Datetime) < milliseconds(limits.IdleTime) &&
          static_cast<int64_t>(held_.Data.size()) < limits.PacketSize) {
        bridge_.RxCharTaken();
        held_.Data.insert(held_.Data.end(), chunk.Data.begin(), chunk.Data.end());
        return {Next::kWorked};
      }
      if (NoRoomFor(held_.Data)) return PutBack(std::move(chunk));
      bridge_.RxCharTaken();
      SendData(std::exchange(held_, std::move(chunk)).Data, on_task);
      return {Next::kWorked};
    }
    if (NoRoomFor(chunk.Data)) return PutBack(std::move(chunk));
    bridge_.RxCharTaken();
    SendData(chunk.Data, on_task);
    return {Next::kWorked};
  }

  Turn PutBack(TBridgeTransData chunk) {
    bridge_.RxCharQueue().PushFront(std::move(chunk));
    return {Next::kHoldBack};
  }

  void SendData(const TBytes& bytes, bool may_wait) {
    if (bytes.empty() || bridge_.GetWorkMode() != TBridgeWorkMode::wmTCPClient) return;
    if (may_wait) WaitForClients();
    TBytes framed;  // for the RealCom clients, made once
    for (const auto& client : bridge_.Clients()) {
      if (!client->TakesData()) {
        DropBacklog(*client, "not connected");
        Lost(*client, bytes, "not connected");
        continue;
      }
      if (client->RealCom && framed.empty()) framed = TBridge::PackageData(bytes, TBridgeDataType::vtRealComData);
      const TBytes& mine = client->RealCom ? framed : bytes;
      if (Pass(*client, TStreamItem::Kind::Data, mine, false)) {
        Record("OnRxChar", "Data", bytes);
      } else {
        Lost(*client, bytes, "its send queue is full");
      }
    }
  }

  void SendSetting(uint8_t code) {
    if (bridge_.GetWorkMode() != TBridgeWorkMode::wmTCPClient) return;
    const TBytes command{realcom::kEscape, code};
    for (const auto& client : bridge_.Clients()) {
      // A client that connects is sent every setting anew.
      if (!client->RealCom || !client->Connected()) continue;
      Pass(*client, TStreamItem::Kind::Setting, command, false);
      Record("OnRxChar", "Command", command);
    }
  }

  void SendMark(bool opened) {
    if (bridge_.GetWorkMode() != TBridgeWorkMode::wmTCPClient) return;
    for (const auto& client : bridge_.Clients()) {
      if (!client->Backlog().Empty() && !client->TakesData()) DropBacklog(*client, "not connected");
      Pass(*client, TStreamItem::Kind::Mark, {}, opened);
    }
  }

  void SendCommand(const TBytes& bytes) {
    if (bytes.empty() || bridge_.GetWorkMode() != TBridgeWorkMode::wmTCPClient) return;
    for (const auto& client : bridge_.Clients()) {
      if (!client->RealCom || !client->Connected()) continue;
      client->WriteCommand(bytes);
      Record("OnRxChar", "Command", bytes);
    }
  }

  // Hands one item to the client behind what it keeps. False: data that its
  // backlog has no room for. A mark or setting always finds a place: when even
  // the reserve is used up, the client loses what it kept first.
  bool Pass(TBridgeTCPClient& client, TStreamItem::Kind kind, std::span<const uint8_t> bytes, bool opened) {
    TClientBacklog& backlog = client.Backlog();
    if (backlog.Empty() && client.Take(kind, bytes, opened)) return true;
    if (backlog.Keep({kind, TBytes(bytes.begin(), bytes.end()), opened})) return true;
    if (kind == TStreamItem::Kind::Data) return false;
    DropBacklog(client, "its send queue is full");
    return client.Take(kind, bytes, opened) || backlog.Keep({kind, TBytes(bytes.begin(), bytes.end()), opened});
  }

  // Offers every backlog to its client again; a client that went down loses it.
  void OfferBacklogs() {
    for (const auto& client : bridge_.Clients()) {
      TClientBacklog& backlog = client->Backlog();
      if (backlog.Empty()) continue;
      if (!client->TakesData()) {
        DropBacklog(*client, "not connected");
      } else {
        backlog.Offer([&](const TStreamItem& item) { return client->Take(item); });
      }
    }
  }

  // The client loses what it kept; the marks among it still reach it, in order.
  void DropBacklog(TBridgeTCPClient& client, const char* reason) {
    client.Backlog().Clear([&](const TStreamItem& item) {
      if (item.kind == TStreamItem::Kind::Mark) {
        client.Take(item);
      } else if (item.kind == TStreamItem::Kind::Data) {
        // Recorded as the port data it was, without the framing.
        Lost(client, client.RealCom ? realcom::Unescape(item.bytes, [](uint8_t) {}) : item.bytes, reason);
      }
      // A setting it lost is sent anew with every other when it connects again.
    });
  }

  bool AnyBacklog() const {
    for (const auto& client : bridge_.Clients())
      if (client->BacklogSize() > 0) return true;
    return false;
  }

  // Every connected client keeps a backlog without room for `bytes`: rather
  // than lose them everywhere, the queue waits and the application is held back.
  // False without a connected client.
  bool NoRoomFor(const TBytes& bytes) {
    if (!AnyBacklog()) return false;  // the common case asks no client
    const size_t escapes = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), realcom::kEscape));
    bool any = false;
    for (const auto& client : bridge_.Clients()) {
      const size_t size = bytes.size() + (client->RealCom ? escapes : 0);
      if (client->Backlog().Empty() || client->Backlog().HasRoomFor(size)) {
        if (client->TakesData()) return false;
        continue;
      }
      any = any || client->TakesData();
    }
    return any;
  }

  // Dropped port data is always on record: a monitoring record per chunk while
  // monitoring is on, and a log record with the count within a second.
  void Lost(TBridgeTCPClient& client, std::span<const uint8_t> bytes, const char* reason) {
    Record("OnRxChar", "LostData", bytes);
    client.Backlog().NoteLost(bytes.size(), reason);
    LogLoss(client, false);
  }

  void LogLoss(TBridgeTCPClient& client, bool now) {
    auto report = client.Backlog().TakeLost(SteadyClock::now(), now);
    if (!report) return;
    bridge_.AddLogMessage("OnRxChar", "LostData",
                          fmt::format("{} bytes of port data were not sent to {}:{}: {}.", report->bytes, client.Host,
                                      client.Port, report->reason));
  }

  // Logs the losses that are due; how long until the next one is.
  SteadyClock::duration LogLosses() {
    auto next = SteadyClock::duration::max();
    const auto at = SteadyClock::now();
    for (const auto& client : bridge_.Clients()) {
      if (!client->Backlog().LostPending()) continue;
      LogLoss(*client, false);
      if (const auto due = client->Backlog().LostDue()) next = std::min(next, *due - at);
    }
    return next;
  }

  // Whether SendData would wait for clients (only the task may).
  bool WouldWaitForClients() {
    return bridge_.GetRxCharMaxWait() > 0 && !bridge_.WaitedInVain(true) && !AllConnected() &&
           !bridge_.RxCharQueue().Empty();
  }

  bool AllConnected() {
    const auto& clients = bridge_.Clients();
    if (clients.empty()) return false;
    for (const auto& client : clients)
      if (!client->Connected()) return false;
    return true;
  }

  // Waits once per outage, up to RxCharMaxWait, for every client to be connected.
  void WaitForClients() {
    const int32_t max_wait = bridge_.GetRxCharMaxWait();
    if (max_wait <= 0) return;
    std::atomic<bool>& waited_in_vain = bridge_.WaitedInVain(true);
    if (waited_in_vain) {
      if (AllConnected()) waited_in_vain = false;
      return;
    }
    waited_in_vain = true;
    const bool all = bridge_.WaitFor(milliseconds(max_wait + 1),
                                     [this] { return bridge_.GetTerminated() || AllConnected(); });
    if (all && !bridge_.GetTerminated()) waited_in_vain = false;
  }

  // Distance of `at` from the held packet's first chunk (monotonic clock).
  SteadyClock::duration Age(SteadyClock::time_point at) const {
    const auto d = at - held_.Datetime;
    return d < SteadyClock::duration::zero() ? -d : d;
  }

  // The packet being gathered (packet forwarding; only a run of the task holds one).
  TBridgeTransData held_;
};

class RxCharRun final : public TBridgeWorkerRun, RxCharPump {
 public:
  RxCharRun(TBridge& bridge, TAddMonitoring add_monitoring, uint64_t task_id)
      : RxCharPump(bridge, own_add_), own_add_(std::move(add_monitoring)), task_id_(task_id) {
    bridge_.WaitedInVain(true) = false;
  }

  WorkerStep Step() override {
    const Turn turn = RxCharPump::Step(true);
    switch (turn.next) {
      case Next::kWorked:
      case Next::kTaskWaits: return {.worked = true};
      case Next::kIdle: return {.worked = false, .wake_after = turn.wake_after};
      case Next::kRetryLater: return WaitForRoom(true);
      case Next::kHoldBack: return WaitForRoom(false);
    }
    return {};
  }

  void End(bool terminated) override {
    Finish(terminated);
    // The next run starts with the flag clear, whoever sends meanwhile.
    bridge_.WaitedInVain(true) = false;
    Record("OnRxChar", "Thread", engine::Format(engine::kTaskFree, static_cast<int64_t>(task_id_)));
  }

 private:
  // A stalled client does not say when it has room again: it is asked again
  // after a short wait, which the bridge's end cuts short, and so does new work
  // unless the queue itself waits for room. The run stays meanwhile: nobody
  // else would offer a backlog again.
  WorkerStep WaitForRoom(bool new_work_ends_it) {
    bridge_.RxTaskAwaitsWork() = new_work_ends_it;
    bridge_.WaitFor(kBacklogRetry, [&] {
      return bridge_.GetTerminated() ||
             (new_work_ends_it && (!bridge_.RxCharQueue().Empty() || !bridge_.CommandSendQueue().Empty()));
    });
    bridge_.RxTaskAwaitsWork() = false;
    return {.worked = true};
  }

  const TAddMonitoring own_add_;
  const uint64_t task_id_;
};

// Network to port. Every chunk goes to the application of the session it was
// received for, or nowhere: what that session did not take is on the record.
class NetReadPump : public Pump {
 public:
  using Pump::Pump;

  // Writes what the port takes at once; the rest goes back to the head of the
  // queue for the task, which may wait for room.
  void WriteNow(TBridgeTransData chunk) {
    const size_t written = bridge_.WriteNow(chunk.Session, chunk.Data);
    if (written > 0) Record("OnWriteToBridge", "Data", std::span<const uint8_t>(chunk.Data).first(written));
    if (written < chunk.Data.size()) {
      chunk.Data.erase(chunk.Data.begin(), chunk.Data.begin() + static_cast<std::ptrdiff_t>(written));
      bridge_.NetReadQueue().PushFront(std::move(chunk));
    }
  }

 protected:
  // The rest of `chunk` from `written` on, and every chunk of its session that
  // waits behind it: their session has ended (or the bridge ends). One log
  // record for all of them.
  void DropSession(const TBridgeTransData& chunk, size_t written) {
    size_t lost = chunk.Data.size() - written;
    Record("OnWriteToBridge", "LostData", std::span<const uint8_t>(chunk.Data).subspan(written));
    for (TBridgeTransData next; PopSameSession(chunk.Session, next);) {
      lost += next.Data.size();
      Record("OnWriteToBridge", "LostData", next.Data);
    }
    bridge_.NotifyStateChange();  // room for a waiting receive thread
    bridge_.LogNetDataLost(lost, fmt::format("the application's session {} ended first", chunk.Session));
  }

  // Takes the chunk at the head of the queue when it is of `session`.
  bool PopSameSession(SessionId session, TBridgeTransData& next) {
    if (!bridge_.NetReadQueue().TryPop(next)) return false;
    if (next.Session == session) return true;
    bridge_.NetReadQueue().PushFront(std::move(next));
    return false;
  }
};

class NetReadRun final : public TBridgeWorkerRun, NetReadPump {
 public:
  NetReadRun(TBridge& bridge, TAddMonitoring add_monitoring, uint64_t task_id)
      : NetReadPump(bridge, own_add_), own_add_(std::move(add_monitoring)), task_id_(task_id) {
    bridge_.WaitedInVain(false) = false;
  }
  static constexpr size_t kCoalesceLimit = 65536;

  WorkerStep Step() override {
    WaitForApplication();
    TBridgeTransData chunk;
    if (!bridge_.NetReadQueue().TryPop(chunk)) return {};
    // Chunks of the same session that wait behind this one go out in the same
    // write: fewer system calls when the network outruns the application.
    for (TBridgeTransData next; chunk.Data.size() < kCoalesceLimit && PopSameSession(chunk.Session, next);)
      chunk.Data.insert(chunk.Data.end(), next.Data.begin(), next.Data.end());
    bridge_.NotifyStateChange();  // room for a waiting receive thread
    // Waits for the application as long as its session holds the port; only its
    // close (or the end of the bridge) leaves bytes unwritten.
    const size_t written = bridge_.Write(chunk.Session, chunk.Data);
    if (written > 0) Record("OnWriteToBridge", "Data", std::span<const uint8_t>(chunk.Data).first(written));
    if (written < chunk.Data.size()) DropSession(chunk, written);
    return {.worked = true};
  }

  void End(bool) override {
    bridge_.WaitedInVain(false) = false;
    Record("OnWriteToBridge", "Thread", engine::Format(engine::kTaskFree, static_cast<int64_t>(task_id_)));
  }

 private:
  // Waits once per outage, up to WriteToBridgeMaxWait, for an application to
  // open the port (woken by the open itself, no polling).
  void WaitForApplication() {
    const int32_t max_wait = bridge_.GetWriteToBridgeMaxWait();
    if (max_wait <= 0) return;
    std::atomic<bool>& waited_in_vain = bridge_.WaitedInVain(false);
    if (waited_in_vain) {
      if (bridge_.GetOpened()) waited_in_vain = false;
      return;
    }
    waited_in_vain = true;
    const bool opened = bridge_.WaitFor(milliseconds(max_wait + 1),
                                        [this] { return bridge_.GetTerminated() || bridge_.GetOpened(); });
    if (opened && bridge_.GetOpened()) waited_in_vain = false;
  }

  const TAddMonitoring own_add_;
  const uint64_t task_id_;
};

}  // namespace

TBridgeWorker RxCharWorker(TAddMonitoring add_monitoring) {
  return [add_monitoring](IBridge& bridge, uint64_t task_id) -> std::unique_ptr<TBridgeWorkerRun> {
    return std::make_unique<RxCharRun>(dynamic_cast<TBridge&>(bridge), add_monitoring, task_id);
  };
}

TBridgeWorker NetReadWorker(TAddMonitoring add_monitoring) {
  return [add_monitoring](IBridge& bridge, uint64_t task_id) -> std::unique_ptr<TBridgeWorkerRun> {
    return std::make_unique<NetReadRun>(dynamic_cast<TBridge&>(bridge), add_monitoring, task_id);
  };
}

// Port data is handed to the clients on the main loop that read it, in a short
// turn of the same routine the task runs, while the direction is idle (the task
// between steps, few items queued, no packet held): no write there waits (the
// socket library refuses instead), so the loop never blocks and the data skips
// a thread hand-off. Every wait, and whatever is left, is the task's.
TBridgeOnRxChar MakeBridgeOnRxChar(TAddMonitoring add_monitoring) {
  auto shared_add = std::make_shared<const TAddMonitoring>(std::move(add_monitoring));
  return [shared_add, worker = RxCharWorker(*shared_add)](IBridge& sender, const TBytes&, int32_t) {
    auto* bridge = dynamic_cast<TBridge*>(&sender);
    if (bridge && !bridge->GetEnablePacketForwarding() && bridge->BeginRxTurn(worker)) {
      struct End {
        TBridge& bridge;
        ~End() { bridge.EndRxTurn(); }
      } end{*bridge};
      RxCharPump pump(*bridge, *shared_add);
      for (size_t steps = 0; steps <= TBridge::kRxTurnItems; ++steps)
        if (pump.Step(false).next != RxCharPump::Next::kWorked) break;
      return;
    }
    sender.ExecRxCharTask(worker);
  };
}

// Network data that finds its direction idle is written on the receive thread
// (nothing queued ahead, the task between steps), saving a thread hand-off; what
// the port does not take at once goes back to the task.
TBridgeOnNetRead MakeBridgeOnNetRead(TAddMonitoring add_monitoring) {
  auto shared_add = std::make_shared<const TAddMonitoring>(std::move(add_monitoring));
  return [shared_add, worker = NetReadWorker(*shared_add)](IBridge& sender) {
    auto* bridge = dynamic_cast<TBridge*>(&sender);
    // A port without an application may make the task wait or drop: that is the task's.
    if (bridge && bridge->LiveSession() != kNoSession && bridge->BeginDirect(worker)) {
      struct End {
        TBridge& bridge;
        ~End() { bridge.EndDirect(); }
      } end{*bridge};
      bridge->WaitedInVain(false) = false;
      NetReadPump pump(*bridge, *shared_add);
      if (TBridgeTransData chunk; bridge->NetReadQueue().TryPop(chunk)) {
        bridge->NotifyStateChange();
        pump.WriteNow(std::move(chunk));
      }
      return;
    }
    sender.ExecNetReceiveTask(worker);
  };
}

}  // namespace pv
