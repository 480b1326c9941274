// The two data pumps of a bridge, bound by the service as the bridge's OnRxChar
// and OnNetRead handlers:
//
//   bridge->SetOnRxChar(MakeBridgeOnRxChar(add_monitoring));
//   bridge->SetOnNetRead(MakeBridgeOnNetRead(add_monitoring));
//
// Each handler starts the bridge's task for its direction (when none runs) with
// its pump: RxCharWorker (port to network, with packet forwarding and RealCom
// commands ahead of data) and NetReadWorker (network to port).
#pragma once

#include <functional>
#include <string>

#include "pv/SVCInterfaces.h"

namespace pv {

// The service's monitoring queue: builds a record {"DataClass", "Event", "Data":
// {"DateTime", "Date", "Time", <pairs added by fill>}} and queues it. When empty,
// the pumps deliver through the bridge's own AddMonitorMessage instead.
using TAddMonitoring = std::function<void(const std::string& data_class, const std::string& event,
                                          const std::function<void(Json& data)>& fill)>;

// The worker procedures (for ExecRxCharTask / ExecNetReceiveTask); `bridge` must
// be a TBridge.
TBridgeWorker RxCharWorker(TAddMonitoring add_monitoring);
TBridgeWorker NetReadWorker(TAddMonitoring add_monitoring);

TBridgeOnRxChar MakeBridgeOnRxChar(TAddMonitoring add_monitoring);
TBridgeOnNetRead MakeBridgeOnNetRead(TAddMonitoring add_monitoring);

}  // namespace pv
