// The two data pumps: port to network (with packet forwarding and the RealCom
// commands ahead of data) and network to port.
#include "pv/BridgePumps.h"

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

  void Send(const TBytes& bytes, bool command) {
    if (bytes.empty()) return;
    if (!command && !bridge_.GetOpened()) {
      Record("OnRxChar", "LostData", bytes);
      return;
    }
    if (bridge_.GetWorkMode() != TBridgeWorkMode::wmTCPClient) return;
    WaitForClients();
    const auto& clients = bridge_.Clients();
    for (const auto& client : clients) {
      if (command && !client->RealCom) continue;
      if (!client->Connected()) continue;
      if (command) {
        client->WriteCommand(bytes);
        Record("OnRxChar", "Command", bytes);
      } else if (client->RealCom) {
        client->WriteBytes(TBridge::PackageData(bytes, TBridgeDataType::vtRealComData));
        Record("OnRxChar", "Data", bytes);
      } else {
        client->WriteBytes(bytes);
        Record("OnRxChar", "Data", bytes);
      }
    }
  }

 private:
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
    TBytes bytes;
    bool command = false;
    const bool forwarding = bridge_.GetEnablePacketForwarding();
    const TPacketDefinitior limits = bridge_.GetPacketDefinitior();
    if (bridge_.CommandSendQueue().TryPop(bytes)) {
      // Commands go first; port data and a held packet wait.
      command = true;
    } else if (TBridgeTransData chunk; bridge_.RxCharQueue().TryPop(chunk)) {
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
      if (!forwarding || held_.Data.empty()) return {};
      const auto age = Age(SteadyClock::now());
      if (age < milliseconds(limits.IdleTime) && static_cast<int64_t>(held_.Data.size()) < limits.PacketSize)
        return {.worked = false, .wake_after = milliseconds(limits.IdleTime) - age};
      bytes = std::move(held_.Data);
      held_ = {};
    }
    Send(bytes, command);
    return {.worked = true};
  }

  void End(bool terminated) override {
    // A packet held when the task ends idle is sent, not lost; at termination
    // there is nobody left to send it to.
    if (!terminated && !held_.Data.empty()) {
      TBytes bytes = std::move(held_.Data);
      held_ = {};
      Send(bytes, false);
    }
    // The next run starts with the flag clear, whoever sends meanwhile.
    bridge_.WaitedInVain(true) = false;
    Record("OnRxChar", "Thread", engine::Format(engine::kTaskFree, static_cast<int64_t>(task_id_)));
  }

 private:
  // Distance of `at` from the held packet's first chunk (monotonic clock).
  SteadyClock::duration Age(SteadyClock::time_point at) const {
    const auto d = at - held_.Datetime;
    return d < SteadyClock::duration::zero() ? -d : d;
  }

  const TAddMonitoring own_add_;
  const uint64_t task_id_;
  TBridgeTransData held_;
};

// Network to port.
class NetReadPump : public Pump {
 public:
  using Pump::Pump;

  // Writes what the port takes at once; the rest goes back to the head of the
  // queue for the task, which may wait for room.
  void WriteNow(TBytes chunk) {
    const size_t written = bridge_.WriteNow(chunk);
    if (written > 0) Record("OnWriteToBridge", "Data", std::span<const uint8_t>(chunk).first(written));
    if (written < chunk.size()) {
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(written));
      bridge_.NetReadQueue().PushFront(std::move(chunk));
    }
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
    TBytes chunk;
    if (!bridge_.NetReadQueue().TryPop(chunk)) return {};
    // Chunks that wait behind this one go out in the same write: fewer system
    // calls when the network outruns the application.
    TBytes next;
    while (chunk.size() < kCoalesceLimit && bridge_.NetReadQueue().TryPop(next))
      chunk.insert(chunk.end(), next.begin(), next.end());
    if (!bridge_.GetOpened()) {
      Record("OnWriteToBridge", "LostData", chunk);
      return {.worked = true};
    }
    const size_t written = bridge_.Write(chunk);
    const std::span<const uint8_t> all(chunk);
    if (written > 0) Record("OnWriteToBridge", "Data", all.first(written));
    // What a full port did not take within the bounded wait is reported, not
    // dropped silently.
    if (written < chunk.size()) Record("OnWriteToBridge", "LostData", all.subspan(written));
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

// Port data always goes through its task: a send may wait for room in the
// socket library, and the main loop that delivers the port's data must never wait.
TBridgeOnRxChar MakeBridgeOnRxChar(TAddMonitoring add_monitoring) {
  return [worker = RxCharWorker(std::move(add_monitoring))](IBridge& sender, const TBytes&, int32_t) {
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
      if (TBytes chunk; bridge->NetReadQueue().TryPop(chunk)) pump.WriteNow(std::move(chunk));
      return;
    }
    sender.ExecNetReceiveTask(worker);
  };
}

}  // namespace pv
