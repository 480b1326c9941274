// The port engine's bridge (TBridgeAX on a pseudo-terminal) as the service
// keeps it, with the service's handlers and the two data pumps attached.
#pragma once

#include <memory>
#include <string>

#include "ServiceBridge.h"
#include "pv/BridgeAXUtils.h"

namespace pv {

// Creates the bridge of `name` (waits for the main loop: never call it there)
// and attaches, in this order, the pumps, the line-event handlers and the
// record handlers. Throws with the engine's message when the bridge cannot be made.
std::unique_ptr<IServiceBridge> MakeEngineBridge(TBridgeService& service, const TBridgeEnvironment& env,
                                                 const std::string& name, const Json& config);

// Wraps a bridge that already exists (tests), attaching the same handlers.
std::unique_ptr<IServiceBridge> AdoptEngineBridge(TBridgeService& service, std::unique_ptr<IBridge> bridge);

}  // namespace pv
