// The two data pumps: port to network (with packet forwarding and the RealCom
// commands ahead of data) and network to port.
#include "pv/BridgePumps.h"

#include <fmt/format.h>

#include <utility>

#include "EngineText.h"
#include "pv/BridgeUtils.h"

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

// Port to network.
class RxCharPump : public Pump {
 public:
  using Pump::Pump;

  // How long the task waits before it offers a stalled client its backlog again.
  static constexpr milliseconds kBacklogRetry{10};

  // Session data goes out whether or not the port is still open: it was read
  // while it was. Each client takes it or keeps it in its own bounded backlog; a
  // client that is down or whose backlog is full loses it alone, on the record.
  // `may_wait`: the task may wait for clients to connect; the main loop may not.
  void SendData(const TBytes& bytes, bool may_wait = true) {
    if (bytes.empty() || bridge_.GetWorkMode() != TBridgeWorkMode::wmTCPClient) return;
    if (may_wait) WaitForClients();
    for (const auto& client : bridge_.Clients()) {
      if (!client->Connected()) {
        DropBacklog(*client, "not connected");
        Lost(*client, bytes, "not connected");
        continue;
      }
      TBytes& backlog = client->Backlog();
      if (!backlog.empty()) {
        if (backlog.size() >= TBridge::kClientBacklogLimit) {
          Lost(*client, bytes, "its send queue is full");
          continue;
        }
        AppendFramed(*client, backlog, bytes);
        client->BacklogChanged();
        Record("OnRxChar", "Data", bytes);
        continue;
      }
      bool taken;
      if (client->RealCom) {
        TBytes framed = TBridge::PackageData(bytes, TBridgeDataType::vtRealComData);
        taken = client->WriteBytes(framed);
        if (!taken) backlog = std::move(framed);
      } else {
        taken = client->WriteBytes(bytes);
        if (!taken) backlog = bytes;
      }
      if (!taken) client->BacklogChanged();
      Record("OnRxChar", "Data", bytes);
      FlushLost(*client);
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

  // Offers every backlog to its client again; a client that went down loses it.
  void RetryBacklogs() {
    for (const auto& client : bridge_.Clients()) {
      TBytes& backlog = client->Backlog();
      if (backlog.empty()) continue;
      if (!client->Connected()) {
        DropBacklog(*client, "not connected");
      } else if (client->WriteBytes(backlog)) {
        backlog.clear();
        client->BacklogChanged();
        FlushLost(*client);
      }
    }
  }

  bool AnyBacklog() const {
    for (const auto& client : bridge_.Clients())
      if (client->BacklogSize() > 0) return true;
    return false;
  }

  // Every connected client is full: new data would only be dropped, so the
  // application is held back instead. False without a connected client.
  bool AllConnectedFull() {
    if (!AnyBacklog()) return false;  // the common case asks no client
    bool any = false;
    for (const auto& client : bridge_.Clients()) {
      if (!client->Connected()) continue;
      if (client->BacklogSize() < TBridge::kClientBacklogLimit) return false;
      any = true;
    }
    return any;
  }

  // Whether SendData would wait for clients (only the task may).
  bool WouldWaitForClients() {
    return bridge_.GetRxCharMaxWait() > 0 && !bridge_.WaitedInVain(true) && !AllConnected();
  }

  void FlushAllLost() {
    for (const auto& client : bridge_.Clients()) FlushLost(*client, true);
  }

 private:
  static void AppendFramed(const TBridgeTCPClient& client, TBytes& to, const TBytes& bytes) {
    if (client.RealCom) {
      const TBytes framed = TBridge::PackageData(bytes, TBridgeDataType::vtRealComData);
      to.insert(to.end(), framed.begin(), framed.end());
    } else {
      to.insert(to.end(), bytes.begin(), bytes.end());
    }
  }

  void DropBacklog(TBridgeTCPClient& client, const char* reason) {
    TBytes& backlog = client.Backlog();
    if (backlog.empty()) return;
    Lost(client, backlog, reason);
    backlog.clear();
    client.BacklogChanged();
  }

  // Dropped port data is always on record: a monitoring record per chunk while
  // monitoring is on, and a log record with the count, one a second at most.
  void Lost(TBridgeTCPClient& client, std::span<const uint8_t> bytes, const char* reason) {
    Record("OnRxChar", "LostData", bytes);
    client.lost_bytes += bytes.size();
    client.lost_reason = reason;
    FlushLost(client);
  }

  void FlushLost(TBridgeTCPClient& client, bool now = false) {
    if (client.lost_bytes == 0) return;
    const auto at = SteadyClock::now();
    if (!now && at - client.lost_logged_at < std::chrono::seconds(1)) return;
    bridge_.AddLogMessage("OnRxChar", "LostData",
                          fmt::format("{} bytes of port data were not sent to {}:{}: {}.", client.lost_bytes,
                                      client.Host, client.Port, client.lost_reason));
    client.lost_bytes = 0;
    client.lost_logged_at = at;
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
};

class RxCharRun final : public TBridgeWorkerRun, RxCharPump {
 public:
  RxCharRun(TBridge& bridge, TAddMonitoring add_monitoring, uint64_t task_id)
      : RxCharPump(bridge, own_add_), own_add_(std::move(add_monitoring)), task_id_(task_id) {
    bridge_.WaitedInVain(true) = false;
  }

  WorkerStep Step() override {
    // Commands go first; port data and a held packet wait.
    if (TBytes command; bridge_.CommandSendQueue().TryPop(command)) {
      SendCommand(command);
      return {.worked = true};
    }
    RetryBacklogs();
    if (AllConnectedFull()) return WaitForRoom();
    const bool forwarding = bridge_.GetEnablePacketForwarding();
    const TPacketDefinitior limits = bridge_.GetPacketDefinitior();
    TBytes bytes;
    if (TBridgeTransData chunk; bridge_.RxCharQueue().TryPop(chunk)) {
      bridge_.RxCharTaken();
      if (chunk.PortOpened) {
        // The session's data goes to the clients before they learn of the open or close.
        SendData(std::exchange(held_, {}).Data);
        if (AnyBacklog()) {
          bridge_.RxCharQueue().PushFront(std::move(chunk));
          return WaitForRoom();
        }
        FlushAllLost();
        bridge_.ApplyPortOpened(*chunk.PortOpened, chunk.Session);
        return {.worked = true};
      }
      if (!forwarding) {
        bytes = std::move(chunk.Data);
      } else if (held_.Data.empty()) {
        held_ = std::move(chunk);
        return {.worked = true};
      } else if (Age(chunk.Datetime) < milliseconds(limits.IdleTime) &&
                 static_cast<int64_t>(held_.Data.size()) < limits.PacketSize) {
        held_.Data.insert(held_.Data.end(), chunk.Data.begin(), chunk.Data.end());
        return {.worked = true};
      } else {
        bytes = std::move(held_.Data);
        held_ = std::move(chunk);
      }
    } else {
      if (forwarding && !held_.Data.empty()) {
        const auto age = Age(SteadyClock::now());
        if (age < milliseconds(limits.IdleTime) && static_cast<int64_t>(held_.Data.size()) < limits.PacketSize)
          return {.worked = false, .wake_after = milliseconds(limits.IdleTime) - age};
        bytes = std::move(held_.Data);
        held_ = {};
      } else {
        // The run stays while a client keeps a backlog: nobody else would offer it again.
        return AnyBacklog() ? WaitForRoom() : WorkerStep{};
      }
    }
    SendData(bytes);
    return {.worked = true};
  }

  void End(bool terminated) override {
    // A packet held when the task ends idle is sent, not lost; at termination
    // there is nobody left to send it to.
    if (!terminated && !held_.Data.empty()) {
      TBytes bytes = std::move(held_.Data);
      held_ = {};
      SendData(bytes);
    }
    FlushAllLost();
    // The next run starts with the flag clear, whoever sends meanwhile.
    bridge_.WaitedInVain(true) = false;
    Record("OnRxChar", "Thread", engine::Format(engine::kTaskFree, static_cast<int64_t>(task_id_)));
  }

 private:
  // A stalled client does not say when it has room again: it is asked again
  // after a short wait (cut short when the bridge ends).
  WorkerStep WaitForRoom() {
    bridge_.WaitFor(kBacklogRetry, [this] { return bridge_.GetTerminated(); });
    return {.worked = true};
  }

  // Distance of `at` from the held packet's first chunk (monotonic clock).
  SteadyClock::duration Age(SteadyClock::time_point at) const {
    const auto d = at - held_.Datetime;
    return d < SteadyClock::duration::zero() ? -d : d;
  }

  const TAddMonitoring own_add_;
  const uint64_t task_id_;
  TBridgeTransData held_;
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
    for (TBridgeTransData next; bridge_.NetReadQueue().TryPop(next);) {
      if (next.Session != chunk.Session) {
        bridge_.NetReadQueue().PushFront(std::move(next));
        break;
      }
      lost += next.Data.size();
      Record("OnWriteToBridge", "LostData", next.Data);
    }
    bridge_.NotifyStateChange();  // room for a waiting receive thread
    bridge_.LogNetDataLost(lost, chunk.Session == kNoSession
                                     ? std::string("no application held the port")
                                     : fmt::format("the application's session {} ended first", chunk.Session));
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
    for (TBridgeTransData next; chunk.Data.size() < kCoalesceLimit && bridge_.NetReadQueue().TryPop(next);) {
      if (next.Session != chunk.Session) {
        bridge_.NetReadQueue().PushFront(std::move(next));
        break;
      }
      chunk.Data.insert(chunk.Data.end(), next.Data.begin(), next.Data.end());
    }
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

// Port data that finds its direction idle (nothing queued, held or kept back
// ahead of it) is handed to the clients on the main loop: no write there waits
// (the socket library refuses instead), so the loop never blocks and the data
// skips a thread hand-off. Everything else goes through the task, in order.
TBridgeOnRxChar MakeBridgeOnRxChar(TAddMonitoring add_monitoring) {
  auto shared_add = std::make_shared<const TAddMonitoring>(std::move(add_monitoring));
  return [shared_add, worker = RxCharWorker(*shared_add)](IBridge& sender, const TBytes& data, int32_t) {
    auto* bridge = dynamic_cast<TBridge*>(&sender);
    if (bridge && !bridge->GetEnablePacketForwarding() && bridge->BeginRxTurn(data.empty() ? 0 : 1, worker)) {
      struct End {
        TBridge& bridge;
        ~End() { bridge.EndRxTurn(); }
      } end{*bridge};
      RxCharPump pump(*bridge, *shared_add);
      if (pump.WouldWaitForClients()) return;  // the task waits; EndRxTurn wakes it
      for (TBytes command; bridge->CommandSendQueue().TryPop(command);) pump.SendCommand(command);
      if (TBridgeTransData chunk; bridge->RxCharQueue().TryPop(chunk)) {
        bridge->RxCharTaken();
        if (chunk.PortOpened)
          bridge->ApplyPortOpened(*chunk.PortOpened, chunk.Session);
        else
          pump.SendData(chunk.Data, false);
      }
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
    if (bridge && bridge->GetOpened() && bridge->BeginDirect(worker)) {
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
