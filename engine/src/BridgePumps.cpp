// The two data pumps: port to network (with packet forwarding and the RealCom
// commands ahead of data) and network to port.
#include "pv/BridgePumps.h"

#include "EngineText.h"
#include "pv/BridgeUtils.h"

namespace pv {
namespace {

using std::chrono::milliseconds;

class PumpRun : public TBridgeWorkerRun {
 public:
  PumpRun(TBridge& bridge, TAddMonitoring add_monitoring, uint64_t task_id)
      : bridge_(bridge), add_monitoring_(std::move(add_monitoring)), task_id_(task_id) {}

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
  void RecordEnd(const char* event) {
    Record(event, "Thread", engine::Format(engine::kTaskFree, static_cast<int64_t>(task_id_)));
  }

  TBridge& bridge_;
  const TAddMonitoring add_monitoring_;
  const uint64_t task_id_;
  bool waited_in_vain_ = false;
};

class RxCharRun final : public PumpRun {
 public:
  using PumpRun::PumpRun;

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
    RecordEnd("OnRxChar");
  }

 private:
  // Distance of `at` from the held packet's first chunk (monotonic clock).
  SteadyClock::duration Age(SteadyClock::time_point at) const {
    const auto d = at - held_.Datetime;
    return d < SteadyClock::duration::zero() ? -d : d;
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
    if (waited_in_vain_) {
      if (AllConnected()) waited_in_vain_ = false;
      return;
    }
    waited_in_vain_ = true;
    const bool all = bridge_.WaitFor(milliseconds(max_wait + 1),
                                     [this] { return bridge_.GetTerminated() || AllConnected(); });
    if (all && !bridge_.GetTerminated()) waited_in_vain_ = false;
  }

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

  TBridgeTransData held_;
};

class NetReadRun final : public PumpRun {
 public:
  using PumpRun::PumpRun;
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

  void End(bool) override { RecordEnd("OnWriteToBridge"); }

 private:
  // Waits once per outage, up to WriteToBridgeMaxWait, for an application to
  // open the port (woken by the open itself, no polling).
  void WaitForApplication() {
    const int32_t max_wait = bridge_.GetWriteToBridgeMaxWait();
    if (max_wait <= 0) return;
    if (waited_in_vain_) {
      if (bridge_.GetOpened()) waited_in_vain_ = false;
      return;
    }
    waited_in_vain_ = true;
    const bool opened = bridge_.WaitFor(milliseconds(max_wait + 1),
                                        [this] { return bridge_.GetTerminated() || bridge_.GetOpened(); });
    if (opened && bridge_.GetOpened()) waited_in_vain_ = false;
  }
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

TBridgeOnRxChar MakeBridgeOnRxChar(TAddMonitoring add_monitoring) {
  return [worker = RxCharWorker(std::move(add_monitoring))](IBridge& bridge, const TBytes&, int32_t) {
    bridge.ExecRxCharTask(worker);
  };
}

TBridgeOnNetRead MakeBridgeOnNetRead(TAddMonitoring add_monitoring) {
  return [worker = NetReadWorker(std::move(add_monitoring))](IBridge& bridge) { bridge.ExecNetReceiveTask(worker); };
}

}  // namespace pv
