// The bridge's log and monitoring records and the socket library's records
// passed on with the port name.
#include "EngineText.h"
#include "pv/BridgeUtils.h"

namespace pv {

void TBridge::AddLogMessage(const std::string& event, const std::string& type, const std::string& message) {
  auto handler = Handler(on_log_);
  if (!handler) return;
  const engine::Stamp now = engine::Now();
  Json data = Json::object();
  data["PortName"] = port_name_;
  data["Type"] = type;
  data["DateTime"] = now.date_time;
  data["Date"] = now.date;
  data["Time"] = now.time;
  data["Message"] = message;
  Json record = Json::object();
  record["Data"] = std::move(data);
  record["DataClass"] = "BridgeLog";
  record["Event"] = event;
  try {
    (*handler)(*this, record);
  } catch (...) {
    // A failing handler does not disturb the caller.
  }
}

void TBridge::AddMonitorMessage(const std::string& event, const std::string& type, const std::string& message,
                                const std::string& data_class) {
  if (!monitoring_ || !Handler(on_monitor_)) return;
  const engine::Stamp now = engine::Now();
  Json record = Json::object();
  record["DataClass"] = data_class;
  record["Event"] = event;
  Json data = Json::object();
  data["Type"] = type;
  data["DateTime"] = now.date_time;
  data["Date"] = now.date;
  data["Time"] = now.time;
  data["Message"] = message;
  record["Data"] = std::move(data);
  DeliverMonitor(std::move(record));
}

void TBridge::AddMonitorRecord(const Json& record) { DeliverMonitor(record); }

void TBridge::DeliverMonitor(Json record) {
  auto handler = Handler(on_monitor_);
  if (!monitoring_ || !handler) return;
  try {
    Json& data = record.at("Data");
    if (data.is_object() && !data.contains("PortName")) data["PortName"] = port_name_;
    (*handler)(*this, record);
  } catch (...) {
    // A record without "Data", or a failing handler: dropped.
  }
}

bool TBridge::SocketOnMonitor(void* context, const char* json) {
  auto& self = *static_cast<TBridge*>(context);
  if (!self.monitoring_ || !self.Handler(self.on_monitor_)) return true;
  if (auto record = TJSONFunc::ParseJSONObject(json ? json : "")) self.DeliverMonitor(std::move(*record));
  return true;
}

namespace {
// The record with "PortName" in its "Data" (added when missing: a second pair of
// one name would make the record ambiguous to every reader).
std::optional<Json> WithPortName(const char* json, const std::string& port_name) {
  auto record = TJSONFunc::ParseJSONObject(json ? json : "");
  if (!record) return std::nullopt;
  auto it = record->find("Data");
  if (it == record->end() || !it->is_object()) return std::nullopt;
  if (!it->contains("PortName")) (*it)["PortName"] = port_name;
  return record;
}
}  // namespace

bool TBridge::SocketOnTrap(void* context, const char* json) {
  auto& self = *static_cast<TBridge*>(context);
  auto handler = self.Handler(self.on_trap_);
  if (!handler) return true;
  try {
    if (auto record = WithPortName(json, self.port_name_)) (*handler)(self, *record);
  } catch (...) {
    // Dropped: the socket library ignores the result.
  }
  return true;
}

bool TBridge::SocketOnLog(void* context, const char* json) {
  auto& self = *static_cast<TBridge*>(context);
  auto handler = self.Handler(self.on_log_);
  if (!handler) return true;
  try {
    if (auto record = WithPortName(json, self.port_name_)) (*handler)(self, *record);
  } catch (...) {
    // Failures never reach the socket library's threads.
  }
  return true;
}

}  // namespace pv
