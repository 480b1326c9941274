/*
 * Wraps an engine bridge as the IServiceBridge that the service works with, and routes the
 * bridge's events back to the service. Calls go down through EngineBridge to the bridge it owns.
 * Port events come up through handlers that find the adapter by a shared HandlerLink, while
 * records and monitoring data go to the service's Records() without it. The handlers keep a plain
 * reference to the service, so it must outlive the bridge.
 */
#include "EngineBridge.h"

#include <shared_mutex>

#include "BridgeService.h"
#include "pv/BridgePumps.h"

namespace pv {
namespace {

// The handlers reach the adapter through this link, which the adapter cuts
// (waiting for a handler that runs) before its bridge goes: an event that is
// raised while the bridge is being destroyed then finds nothing to call.
struct HandlerLink {
  // Held shared while an event runs, so that events do not block each other, and exclusively to
  // set or clear the adapter.
  std::shared_mutex mutex;
  IServiceBridge* adapter = nullptr;
};

class EngineBridge final : public IServiceBridge {
 public:
  // The link is set here, before AttachHandlers installs the handlers, so their first event
  // already finds the adapter.
  EngineBridge(std::unique_ptr<IBridge> bridge, std::shared_ptr<HandlerLink> link)
      : bridge_(std::move(bridge)), link_(std::move(link)) {
    std::unique_lock lock(link_->mutex);
    link_->adapter = this;
  }
  // Must not run inside a handler called through WithAdapter: that thread holds the shared lock,
  // and the exclusive lock here would wait for it forever.
  ~EngineBridge() override {
    {
      // The inner block releases the lock before the bridge is destroyed. If it were still held,
      // an event raised during destruction would block on it instead of finding null.
      std::unique_lock lock(link_->mutex);
      link_->adapter = nullptr;
    }
    // Done by hand so that the bridge goes while the adapter's other members still exist; link_ is
    // declared later and would otherwise be destroyed first.
    bridge_.reset();
  }

  std::string PortName() const override { return bridge_->GetPortName(); }
  std::string GetPortOpenAppPath() override { return bridge_->GetPortOpenAppPath(); }
  bool GetOpened() override { return bridge_->GetOpened(); }
  bool GetActive() override { return bridge_->GetActive(); }
  std::vector<BridgeClientState> GetTCPClients() override {
    std::vector<BridgeClientState> clients;
    // Copies the state of each client, so the caller gets no pointers into the bridge.
    for (IBridgeClient* client : bridge_->GetTCPClients())
      clients.push_back({client->GetHost(), client->GetPort(), client->Connected()});
    return clients;
  }
  bool GetMonitoring() override { return bridge_->GetMonitoring(); }
  void SetMonitoring(bool on) override { bridge_->SetMonitoring(on); }
  void Terminate() override { bridge_->Terminate(); }
  bool Delete(bool keep_port) override { return bridge_->Delete(keep_port); }
  bool CanFree() override { return bridge_->CanFree(); }
  void AddLogMessage(const std::string& event, const std::string& type, const std::string& message) override {
    bridge_->AddLogMessage(event, type, message);
  }

 private:
  std::unique_ptr<IBridge> bridge_;
  std::shared_ptr<HandlerLink> link_;
};

// Calls `body` with the adapter while it lives.
template <typename Body>
void WithAdapter(const std::shared_ptr<HandlerLink>& link, Body&& body) {
  // The lock is held for the whole of the body, which is what makes the adapter's destructor wait
  // for a running handler.
  std::shared_lock lock(link->mutex);
  if (link->adapter) body(*link->adapter);
}

// Each handler that needs the adapter holds its own copy of the link, so the mutex stays valid
// even after the adapter is gone. These handlers ignore the IBridge they are given, because the
// service's methods take the adapter.
void AttachHandlers(TBridgeService& s, IBridge& b, const std::shared_ptr<HandlerLink>& link) {
  TAddMonitoring add_monitoring = [&s](const std::string& data_class, const std::string& event,
                                       const std::function<void(Json&)>& fill) {
    s.Records().AddMonitoring(data_class, event, fill);
  };
  b.SetOnRxChar(MakeBridgeOnRxChar(add_monitoring));
  b.SetOnNetRead(MakeBridgeOnNetRead(add_monitoring));
  b.SetOnOpenClose([&s, link](IBridge&, bool opened) {
    WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnOpenClose(a, opened); });
  });
  b.SetOnBaudRate([&s, link](IBridge&, int32_t baudrate) {
    WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnBaudRate(a, baudrate); });
  });
  b.SetOnBreak([&s, link](IBridge&, bool brk) {
    WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnBreak(a, brk); });
  });
  b.SetOnDTR([&s, link](IBridge&, bool dtr) { WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnDTR(a, dtr); }); });
  b.SetOnHandflow([&s, link](IBridge&, int32_t hs, int32_t fr, int32_t xon, int32_t xoff) {
    WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnHandflow(a, hs, fr, xon, xoff); });
  });
  b.SetOnLineControl([&s, link](IBridge&, int32_t stop_bits, int32_t parity, int32_t word_length) {
    WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnLineControl(a, stop_bits, parity, word_length); });
  });
  b.SetOnRING([&s, link](IBridge&, bool ring) {
    WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnRING(a, ring); });
  });
  b.SetOnRTS([&s, link](IBridge&, bool rts) { WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnRTS(a, rts); }); });
  b.SetOnSpecialChars([&s, link](IBridge&, int32_t eof, int32_t err, int32_t brk, int32_t evt, int32_t xon,
                                 int32_t xoff) {
    WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnSpecialChars(a, eof, err, brk, evt, xon, xoff); });
  });
  b.SetOnTimeouts([&s, link](IBridge&, int32_t ri, int32_t rm, int32_t rc, int32_t wm, int32_t wc) {
    WithAdapter(link, [&](IServiceBridge& a) { s.BridgeOnTimeouts(a, ri, rm, rc, wm, wc); });
  });
  // These three need no adapter and so bypass the link: records raised while the bridge is being
  // destroyed still reach the service.
  b.SetOnMonitor([&s](IBridge&, const Json& data) { s.Records().BridgeOnMonitor(data); });
  b.SetOnTrap([&s](IBridge&, const Json& data) { s.Records().BridgeOnTrap(data); });
  b.SetOnLog([&s](IBridge&, const Json& data) { s.Records().BridgeOnLog(data); });
}

}  // namespace

// The bridge must not be null, as it is dereferenced at once.
std::unique_ptr<IServiceBridge> AdoptEngineBridge(TBridgeService& service, std::unique_ptr<IBridge> bridge) {
  auto link = std::make_shared<HandlerLink>();
  // Taken before the move; the object itself stays where it is, so the reference is still good
  // once the adapter owns it.
  IBridge& raw = *bridge;
  auto adapter = std::make_unique<EngineBridge>(std::move(bridge), link);
  AttachHandlers(service, raw, link);
  return adapter;
}

std::unique_ptr<IServiceBridge> MakeEngineBridge(TBridgeService& service, const TBridgeEnvironment& env,
                                                 const std::string& name, const Json& config) {
  // The record handlers are in place before any client connects: a connection
  // that comes up at once already reports its records.
  TBridgeEnvironment own = env;
  // Set in a copy, so the caller's environment keeps its own handlers. AttachHandlers later sets
  // equivalent ones on the finished bridge.
  own.on_log = [&service](IBridge&, const Json& data) { service.Records().BridgeOnLog(data); };
  own.on_trap = [&service](IBridge&, const Json& data) { service.Records().BridgeOnTrap(data); };
  own.on_monitor = [&service](IBridge&, const Json& data) { service.Records().BridgeOnMonitor(data); };
  return AdoptEngineBridge(service, CreateBridgeAX(own, name, config));
}

}  // namespace pv
