#include "DSBridgeManager.h"

#include <set>

namespace pv {
namespace {

constexpr const char* kBroadcastIP = "255.255.255.255";

// The argument as an object; null for an empty text, which stands for no
// argument (each method gives that its meaning). Any other text that does not
// parse, JSON that is not an object and JSON of more values than a message may
// hold (its parsed form would cost many times its size) is refused before
// anything is done: a guess would run the method on a meaning the client never
// sent (a DeleteLogs whose conditions did not parse would delete every record).
Json ParseArgument(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  TJSONFunc::ParseFailure failure;
  auto value = TJSONFunc::ParseJSONValue(text, &failure, protocol::kMaxMessageValues);
  if (failure.too_many_values) throw BridgeServiceError("the argument holds " + failure.reason);
  if (!value) throw BridgeServiceError("the argument is not valid JSON: " + failure.reason);
  if (!value->is_object()) throw BridgeServiceError("type error: the argument is JSON but not a JSON object");
  return std::move(*value);
}

std::string Text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

TDSBridgeManager::TDSBridgeManager(Deps deps) : deps_(std::move(deps)) {}

IBridgeService& TDSBridgeManager::Service() {
  if (!deps_.service) throw BridgeServiceError("the service is not running");
  return *deps_.service;
}

protocol::MethodAnswer TDSBridgeManager::Call(const protocol::ServerMethodInfo& method, const Json& params,
                                              const ClientCallback& callback) {
  static const std::string kNoArgument;
  const std::string& arg =
      method.arg == protocol::ArgKind::kText ? params.at(0).get_ref<const std::string&>() : kNoArgument;
  const std::string_view name = method.name;
  const auto text = [](std::string answer) { return protocol::HeldText(std::move(answer)); };
  if (name == "CreateBridge") return CreateBridge(arg);
  if (name == "DeleteBridge") return DeleteBridge(arg);
  if (name == "GetDeviceList") return text(GetDeviceList(arg));
  if (name == "SearchDevices") {
    SearchDevices(arg, callback);
    return Json(nullptr);
  }
  if (name == "RestoreFactorySettings") return RestoreFactorySettings(arg);
  if (name == "GetRealPortList") return text(GetRealPortList(arg));
  if (name == "GetVirtualPortList") return text(GetVirtualPortList(arg));
  if (name == "CreateDevice") return CreateDevice(arg);
  if (name == "DeleteDevice") return DeleteDevice(arg);
  if (name == "GetAllPortList") return text(GetAllPortList());
  if (name == "StartBridgeMonitoring") return StartBridgeMonitoring(arg);
  if (name == "StopBridgeMonitoring") return StopBridgeMonitoring(arg);
  if (name == "GetBridgeServiceProperties") return text(GetBridgeServiceProperties(arg));
  if (name == "SetBridgeServiceProperties") return SetBridgeServiceProperties(arg);
  if (name == "StartService" || name == "StopService" || name == "RestartService") {
    ServiceControl(method.name.data(), arg);
    return Json(nullptr);
  }
  if (name == "GetHostIPs") return text(GetHostIPs(arg));
  if (name == "GetLogs") return GetLogs(arg);
  if (name == "DeleteLogs") return DeleteLogs(arg);
  throw BridgeServiceError("unknown server method " + std::string(name));
}

bool TDSBridgeManager::CreateBridge(const std::string& arg) { return Service().CreateBridge(ParseArgument(arg), true); }
bool TDSBridgeManager::DeleteBridge(const std::string& arg) { return Service().DeleteBridge(ParseArgument(arg)); }
std::string TDSBridgeManager::GetDeviceList(const std::string& arg) {
  return Text(Service().GetDeviceList(ParseArgument(arg)));
}
std::string TDSBridgeManager::GetRealPortList(const std::string& arg) {
  return Text(Service().GetRealPortList(ParseArgument(arg)));
}
std::string TDSBridgeManager::GetVirtualPortList(const std::string& arg) {
  return Text(Service().GetVirtualPortList(ParseArgument(arg)));
}
bool TDSBridgeManager::CreateDevice(const std::string& arg) {
  Json object = ParseArgument(arg);
  return Service().CreateDevice(object);
}
bool TDSBridgeManager::DeleteDevice(const std::string& arg) { return Service().DeleteDevice(ParseArgument(arg)); }
std::string TDSBridgeManager::GetAllPortList() { return Text(Service().GetAllPortList()); }
bool TDSBridgeManager::StartBridgeMonitoring(const std::string& arg) {
  return Service().StartBridgeMonitoring(ParseArgument(arg));
}
bool TDSBridgeManager::StopBridgeMonitoring(const std::string& arg) {
  return Service().StopBridgeMonitoring(ParseArgument(arg));
}
std::string TDSBridgeManager::GetBridgeServiceProperties(const std::string& arg) {
  return Text(Service().GetBridgeServiceProperties(ParseArgument(arg)));
}
bool TDSBridgeManager::SetBridgeServiceProperties(const std::string& arg) {
  return Service().SetBridgeServiceProperties(ParseArgument(arg));
}
std::unique_ptr<protocol::TextSource> TDSBridgeManager::GetLogs(const std::string& arg) {
  return Service().GetLogs(ParseArgument(arg));
}
bool TDSBridgeManager::DeleteLogs(const std::string& arg) { return Service().DeleteLogs(ParseArgument(arg)); }

void TDSBridgeManager::StartService(const std::string& arg) { ServiceControl("StartService", arg); }
void TDSBridgeManager::StopService(const std::string& arg) { ServiceControl("StopService", arg); }
void TDSBridgeManager::RestartService(const std::string& arg) { ServiceControl("RestartService", arg); }

// Whatever service the client names, the service acts on itself.
void TDSBridgeManager::ServiceControl(const char* action, const std::string& arg) {
  Json object = ParseArgument(arg);
  if (object.is_null()) object = Json::object();
  object.erase("ServiceName");
  object["ServiceName"] = Service().GetServiceName();
  if (!deps_.service_control) throw BridgeServiceError("service control is not available");
  deps_.service_control(action, object);
}

std::string TDSBridgeManager::GetHostIPs(const std::string&) {
  Json ips = Json::array();
  const std::string all = deps_.local_ips ? deps_.local_ips() : std::string();
  size_t start = 0;
  while (start <= all.size() && !all.empty()) {
    const size_t comma = all.find(',', start);
    const std::string ip = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!ip.empty()) ips.push_back(ip);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Text(Json{{"HostIPs", std::move(ips)}});
}

bool TDSBridgeManager::RestoreFactorySettings(const std::string& arg) {
  const Json object = ParseArgument(arg);
  std::string ip_text = object.is_object() ? TJSONFunc::GetString(object, "IP") : std::string();
  if (ip_text.empty()) ip_text = kBroadcastIP;
  const std::string mac_text = object.is_object() ? TJSONFunc::GetString(object, "PhysicalAddress") : std::string();
  const auto ip = ParseIPv4(ip_text);
  if (!ip) throw BridgeServiceError("RestoreFactorySettings: \"IP\" is no IPv4 address");
  const auto mac = ParseMac(mac_text);
  if (!mac) throw BridgeServiceError("RestoreFactorySettings: \"PhysicalAddress\" is no MAC address (00-11-22-33-44-55)");
  if (!deps_.commands) throw BridgeServiceError("the device commands are not available");
  std::string message;
  if (!deps_.commands->RestoreFactorySettings(DeviceBytes{kDeviceType}, *ip, *mac, message))
    throw BridgeServiceError(message.empty() ? "RestoreFactorySettings failed" : message);
  return true;
}

void TDSBridgeManager::SearchDevices(const std::string& arg, const ClientCallback& callback) {
  const Json object = ParseArgument(arg);
  const Json* ip_value = object.is_object() ? TJSONFunc::GetValue(object, "IP") : nullptr;
  const std::string ip_text = ip_value ? TJSONFunc::GetString(object, "IP") : std::string(kBroadcastIP);
  DeviceBytes ip;  // empty: a broadcast search
  if (!ip_text.empty()) {
    auto parsed = ParseIPv4(ip_text);
    if (!parsed) throw BridgeServiceError("SearchDevices: \"IP\" is no IPv4 address");
    ip = std::move(*parsed);
  }
  if (!deps_.commands) throw BridgeServiceError("the device commands are not available");

  // The first record of each device, in the order of the replies. Anyone on
  // the network can answer a search, as often as it likes: a reply that
  // repeats a device, or names one beyond the bound, costs nothing more, and
  // only a device seen for the first time costs a progress call to the client.
  std::vector<Json> found;
  std::set<std::string> keys;
  bool beyond_bound = false;
  const auto progress = [&] {
    try {
      callback("{}");
    } catch (...) {
      // A progress report that did not reach the client is not repeated.
    }
  };
  const std::string message =
      deps_.commands->SearchDevicesExt(DeviceBytes{kDeviceType}, ip, [&](const std::string& text) {
        auto record = TJSONFunc::ParseJSONObject(text);
        if (!record || record->empty()) return progress();  // a tick
        std::string key =
            Lower(TJSONFunc::GetString(*record, "IP") + "&" + TJSONFunc::GetString(*record, "PhysicalAddress"));
        if (keys.count(key) != 0) return;
        if (keys.size() >= kMaxSearchDevices) {
          beyond_bound = true;
          return;
        }
        keys.insert(std::move(key));
        found.push_back(std::move(*record));
        progress();
      });

  // Every device is stored, also after the client stopped answering, so that
  // nothing found is lost; the first delivery failure ends the call then.
  std::optional<std::string> delivery_failure;
  for (Json& record : found) {
    if (deps_.store_found_device)
      deps_.store_found_device(record);
    else
      Service().CreateDevice(record);
    if (delivery_failure) continue;
    try {
      callback(Text(record));
    } catch (const std::exception& e) {
      delivery_failure = e.what();
    }
  }
  if (delivery_failure) throw BridgeServiceError(*delivery_failure);
  std::string failure = Trim(message);
  if (beyond_bound) {
    if (!failure.empty()) failure += "; ";
    failure += "more than " + std::to_string(kMaxSearchDevices) +
               " devices answered: the first of them were delivered, search a narrower address for the rest";
  }
  if (!failure.empty()) throw BridgeServiceError(failure);
}

}  // namespace pv
