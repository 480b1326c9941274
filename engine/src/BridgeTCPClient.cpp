// TBridgeTCPClient: one connection of the socket library, named by its id.
#include <fmt/format.h>

#include <stdexcept>

#include "EngineText.h"
#include "pv/BridgeUtils.h"
#include "pv/TextFunc.h"

namespace pv {
namespace {
const char* BoolText(bool value) { return value ? "True" : "False"; }
}  // namespace

TBridgeTCPClient::TBridgeTCPClient(TBridge& owner, std::shared_ptr<IPortlink> portlink)
    : owner_(owner), portlink_(std::move(portlink)) {}

TBridgeTCPClient::~TBridgeTCPClient() {
  try {
    Close();
  } catch (...) {
    // Closing never fails the destruction.
  }
}

std::string TBridgeTCPClient::UniqueID() const {
  // Fixed from Open on; every write names the connection by it.
  if (!id_.empty()) return id_;
  return fmt::format("TCPCLIENT_{}_{}:{}", owner_.GetPortName(), Host, Port);
}

std::string TBridgeTCPClient::OpenJson() const {
  Json json = Json::object();
  json["UniqueID"] = UniqueID();
  json["WorkMode"] = "TCPClient";
  json["IP"] = Host;
  json["Port"] = std::to_string(Port);
  json["BoundIP"] = BoundIP;
  json["RealCom"] = BoolText(RealCom);
  json["ConnectTimeout"] = std::to_string(ConnectTimeout);
  json["KeepAliveEnabled"] = BoolText(KeepAliveEnabled);
  json["KeepAliveTime"] = std::to_string(KeepAliveTime);
  json["KeepAliveInterval"] = std::to_string(KeepAliveInterval);
  json["DisconnectWhenSerialPortClosed"] = BoolText(DisconnectWhenSerialPortClosed);
  json["SerialPortOpened"] = BoolText(owner_.GetOpened());
  return json.dump();
}

void TBridgeTCPClient::Registration(void* context) {
  auto& self = *static_cast<TBridgeTCPClient*>(context);
  const std::string id = self.UniqueID();
  if (self.pending_reg_ && *self.pending_reg_) (*self.pending_reg_)(self);
  self.portlink_->RegReadEvent(id, {&TBridgeTCPClient::SocketOnRead, &self});
  self.portlink_->RegConnectedEvent(id, {&TBridgeTCPClient::SocketOnConnected, &self});
  self.portlink_->RegDisconnectedEvent(id, {&TBridgeTCPClient::SocketOnDisconnected, &self});
}

void TBridgeTCPClient::Open(const std::function<void(TBridgeTCPClient&)>& reg) {
  id_.clear();
  id_ = UniqueID();
  pending_reg_ = &reg;
  const bool opened = portlink_->OpenExt(OpenJson(), {&TBridgeTCPClient::Registration, this});
  pending_reg_ = nullptr;
  closed_ = !opened;
  if (DisconnectWhenSerialPortClosed && !owner_.GetOpened()) Disconnect();
}

void TBridgeTCPClient::Close(std::chrono::milliseconds deliver_within) {
  Json json = Json::object();
  json["UniqueID"] = UniqueID();
  json["CloseType"] = "Free";
  if (deliver_within.count() > 0) json["DrainTimeout"] = std::to_string(deliver_within.count());
  closed_ = portlink_->Close(json.dump());
}

void TBridgeTCPClient::Disconnect(std::chrono::milliseconds deliver_within) {
  Json json = Json::object();
  json["UniqueID"] = UniqueID();
  json["CloseType"] = "Disconnect";
  if (deliver_within.count() > 0) json["DrainTimeout"] = std::to_string(deliver_within.count());
  closed_ = portlink_->Close(json.dump());
}

void TBridgeTCPClient::Connect() {
  Json json = Json::object();
  json["UniqueID"] = UniqueID();
  json["DisconnectWhenSerialPortClosed"] = BoolText(DisconnectWhenSerialPortClosed);
  json["SerialPortOpened"] = BoolText(true);
  closed_ = !portlink_->OpenExt(json.dump(), {nullptr, nullptr});
}

void TBridgeTCPClient::ApplyPortOpened(bool opened) {
  // Made as an object, not as text: every open and close comes here, and a
  // program probing ports opens and closes thousands a second.
  TriggerObject(Json::object({{"Bridge", Json::object({{"Opened", opened}})}}));
  const bool ending = owner_.GetTerminated();
  if (DisconnectWhenSerialPortClosed) {
    awaiting_connection_ = false;
    Disconnect();
    if (!ending && opened) {
      // Set first: the connected or disconnected callback may come at once.
      awaiting_connection_ = true;
      Connect();
    }
  } else if (!ending) {
    Connected();  // asking revives a dropped connection
  }
}

bool TBridgeTCPClient::Take(TStreamItem::Kind kind, std::span<const uint8_t> bytes, bool opened) {
  switch (kind) {
    case TStreamItem::Kind::Data:
    case TStreamItem::Kind::Setting: return WriteBytes(bytes);
    case TStreamItem::Kind::Mark: ApplyPortOpened(opened); return true;
  }
  return true;
}

bool TBridgeTCPClient::WriteBytes(std::span<const uint8_t> bytes) { return portlink_->WriteBytes(UniqueID(), bytes); }

bool TBridgeTCPClient::WriteCommand(std::span<const uint8_t> bytes) {
  return portlink_->WriteCommand(UniqueID(), bytes);
}

bool TBridgeTCPClient::Connected() {
  if (closed_) return false;
  return portlink_->Connected(UniqueID());
}

bool TBridgeTCPClient::TakesData() {
  // The flag first: the library marks the connection up before its connected
  // callback clears the flag, so one of both reads sees it.
  const bool awaiting = awaiting_connection_ && !closed_;
  return Connected() || awaiting;
}

void TBridgeTCPClient::Trigger(const std::string& json) {
  auto object = TJSONFunc::ParseJSONObject(json);
  if (!object) throw std::invalid_argument("The trigger text is not a JSON object.");
  TriggerObject(std::move(*object));
}

void TBridgeTCPClient::TriggerObject(Json object) {
  const std::string id = UniqueID();
  const Json* current = TJSONFunc::GetValue(object, "UniqueID");
  if (!current || !EqualsNoCase(TJSONFunc::ValueText(*current), id)) {
    object.erase("UniqueID");
    object["UniqueID"] = id;
  }
  portlink_->Trigger(object.dump());
}

TBytes TBridgeTCPClient::ReadBytes() { return portlink_->ReadBytes(UniqueID()); }

void TBridgeTCPClient::RegMonitorEvent(PortlinkMonitorEvent event) { portlink_->RegMonitorEvent(UniqueID(), event); }
void TBridgeTCPClient::RegTrapEvent(PortlinkTrapEvent event) { portlink_->RegTrapEvent(UniqueID(), event); }
void TBridgeTCPClient::RegLogEvent(PortlinkLogEvent event) { portlink_->RegLogEvent(UniqueID(), event); }

bool TBridgeTCPClient::SocketOnRead(void* context, const uint8_t* bytes, uint32_t length, const char*) {
  auto& self = *static_cast<TBridgeTCPClient*>(context);
  try {
    TBridge& owner = self.owner_;
    const auto type = self.RealCom ? TBridgeDataType::vtRealComData : TBridgeDataType::vtData;
    TBytes data = owner.UnpackageData({bytes, length}, type);
    // Waits while the application is behind (this thread then stops reading the
    // socket, and TCP holds the device back). The chunk belongs to the session
    // that holds the port now; one for nobody goes on the record.
    const char* lost = nullptr;
    if (!data.empty()) {
      switch (owner.QueueNetRead(std::move(data))) {
        case TBridge::NetReadQueued::kQueued: break;
        case TBridge::NetReadQueued::kNoSession:
          lost = "no application held the port";
          break;
        case TBridge::NetReadQueued::kEnded:
          lost = "the application's session ended while the chunk waited for room";
          break;
      }
    }
    if (lost) {
      if (owner.GetMonitoring())
        owner.AddMonitorMessage("OnWriteToBridge", "LostData", engine::HexText(data), "BridgeMonitoring");
      owner.LogNetDataLost(data.size(), lost);
    }
    owner.RaiseOnNetRead();
    return true;
  } catch (...) {
    return false;
  }
}

void TBridgeTCPClient::SocketOnConnected(void* context, const char*) {
  auto& self = *static_cast<TBridgeTCPClient*>(context);
  self.awaiting_connection_ = false;
  try {
    self.owner_.NotifyStateChange();
    self.owner_.GetRealCom();
    self.owner_.SetRealCom();
  } catch (...) {
    // A command that cannot be queued is not the connection's failure.
  }
}

void TBridgeTCPClient::SocketOnDisconnected(void* context, const char*) {
  static_cast<TBridgeTCPClient*>(context)->owner_.NotifyStateChange();
}

}  // namespace pv
