/*
 * Keeps the live port bridges in step with their stored rows and runs the parts around them: the
 * protocol server, the record workers, the device and log stores. A client's create or delete
 * changes the row first, then the live bridge, and tries to put the row back when the bridge step
 * fails. Methods ending in Locked expect the caller to hold bridge_mutex_, which guards bridges_
 * and retry_errors_; properties_mutex_ orders property changes against the stop. Enabled bridges
 * that could not be made are left to the retry, whose thread comes back in through
 * RetryStoredBridges.
 */
#include "BridgeService.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "Database.h"
#include "ServiceStorage.h"
#include "ServiceTexts.h"
#include "pv/PtyPortBus.h"
#include "pv/SerialComm.h"
#include "pv/TextFunc.h"

namespace pv {
namespace {

// With kFreePollWait this bounds how long FreeBridgeLocked waits: ten polls with nine sleeps of 10
// ms between them, so about 90 ms, spent while bridge_mutex_ is held.
constexpr int kFreePolls = 10;
constexpr auto kFreePollWait = std::chrono::milliseconds(10);
// How far above the configured port StartServerOnce looks for a free one. The end is included and
// capped at 65535: from 60000 it tries up to 61000, from 65000 only up to 65535.
constexpr int kPortSearchSpan = 1000;
// Longest time Stop waits for queued records; past it the step fails, is logged, and the stop goes
// on.
constexpr auto kDrainDeadline = std::chrono::seconds(10);

const char* BoolText(bool value) { return value ? "True" : "False"; }

// Who holds the bridge's port: "" when nobody. A holder whose path cannot be
// read (another user's process) still holds the port.
std::string HolderOf(IServiceBridge& bridge) {
  // An empty path alone does not mean free, so the open state is asked as well; callers take a
  // non-empty result as a reason to refuse.
  std::string path = bridge.GetPortOpenAppPath();
  if (path.empty() && bridge.GetOpened()) path = "(unknown)";
  return path;
}

// Compact text of a JSON value. Bytes that are not valid UTF-8 are replaced, where the default
// handler of dump would throw and make the value impossible to store.
std::string TextOf(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A stored bridge as the port list and the start see it: its configuration,
// with "PortName" and "PortEnable" from the columns where it lacks them.
Json EntryOf(const storage::BridgeRow& row) {
  // Configurations that do not parse to an object leave this empty object, so the entry is then
  // built from the two columns alone.
  Json entry = Json::object();
  if (auto parsed = TJSONFunc::ParseJSONObject(row.configs)) entry = std::move(*parsed);
  if (!entry.contains("PortName")) entry["PortName"] = row.port_name;
  if (!entry.contains("PortEnable")) entry["PortEnable"] = BoolText(row.port_enable);
  // Whether a port is active is live state: a value that came in with the stored text is dropped,
  // and GetVirtualPortList sets the current one.
  entry.erase("PortActive");
  return entry;
}

// "PortName" of a service argument, refused unless it is a valid port name
// (checked before anything else: a name from outside never reaches a path).
std::string RequirePortName(const Json& arg) {
  if (!arg.is_object()) throw BridgeServiceError("missing argument object");
  const Json* value = TJSONFunc::GetValue(arg, "PortName");
  if (!value) throw BridgeServiceError("missing \"PortName\"");
  const std::string name = TJSONFunc::ValueText(*value);
  if (!IsValidPortName(name)) throw BridgeServiceError("invalid port name \"" + name + "\"");
  return name;
}

// A present key of the properties that must hold an object.
void RequireObjectIfPresent(const Json& properties, const char* key) {
  const Json* value = TJSONFunc::GetValue(properties, key);
  if (value && !value->is_object()) throw BridgeServiceError(fmt::format("\"{}\" must be a JSON object", key));
}

// A whole number, as a JSON number or as its decimal text; nullopt for anything else.
std::optional<int64_t> IntegerOf(const Json& value) {
  // An unsigned number above INT64_MAX would wrap in the conversion. It fails this test, is
  // neither a float nor a string, and so ends as nullopt below.
  if (value.is_number_integer() && (value.is_number_unsigned() ? value.get<uint64_t>() <= INT64_MAX : true))
    return value.get<int64_t>();
  // A float counts when it is whole: 80.0 gives 80, while 80.5, infinity and NaN give nullopt.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Within the range where a double holds every whole number exactly.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= 9007199254740992.0)
      return static_cast<int64_t>(number);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  int64_t number = 0;
  // from_chars skips no blanks and takes no plus sign, and the end must be the end of the text:
  // "80" gives 80, while " 80", "+80" and "80x" are refused. A number too large for int64_t sets
  // the error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A present numeric property outside its range is refused like any other bad
// property, instead of silently becoming the default where it is used.
void RequireIntegerIfPresent(const Json& object, const char* path, const char* key, int64_t lowest, int64_t highest) {
  const Json* value = TJSONFunc::GetValue(object, key);
  // An absent key is fine; the code that uses the property has its own default.
  if (!value) return;
  const auto number = IntegerOf(*value);
  if (!number || *number < lowest || *number > highest)
    throw BridgeServiceError(fmt::format("{} must be an integer from {} to {}, not {}", path, lowest, highest,
                                         value->dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// Checks the shape of new properties before anything is applied or stored.
// SetBridgeServiceProperties relies on it: the type checks in ApplyRunningSettings would otherwise
// throw only after the new text is already in the database.
void ValidateProperties(const Json& properties) {
  if (!properties.is_object()) throw BridgeServiceError("the service properties must be a JSON object");
  RequireObjectIfPresent(properties, "Scoutcmd");
  RequireObjectIfPresent(properties, "ThreadParams");
  RequireObjectIfPresent(properties, "PortlinkPublicParams");
  RequireIntegerIfPresent(properties, "\"ServicePort\"", "ServicePort", 1, 65535);
  if (const Json* scout = TJSONFunc::GetValue(properties, "Scoutcmd")) {
    // 0 leaves the library's port as it is.
    RequireIntegerIfPresent(*scout, "\"Scoutcmd\".\"DefaultPort\"", "DefaultPort", 0, 65535);
    RequireIntegerIfPresent(*scout, "\"Scoutcmd\".\"DevicePort\"", "DevicePort", 0, 65535);
    const Json* bindings = TJSONFunc::GetValue(*scout, "Bindings");
    if (bindings && !bindings->is_array()) throw BridgeServiceError("\"Scoutcmd\".\"Bindings\" must be a JSON array");
    if (bindings)
      for (const Json& binding : *bindings)
        RequireIntegerIfPresent(binding, "\"Scoutcmd\".\"Bindings\" \"Port\"", "Port", 1, 65535);
  }
  if (const Json* threads = TJSONFunc::GetValue(properties, "ThreadParams"))
    // Values below the least idle limit are taken and ignored where they are applied.
    RequireIntegerIfPresent(*threads, "\"ThreadParams\".\"TaskMaxWaitFor\"", "TaskMaxWaitFor", INT32_MIN, INT32_MAX);
}

// "ServicePort" as a port number. Properties stored before they were checked
// may hold anything: that gives the default.
int ServicePortOf(const Json& properties) {
  const int port = TJSONFunc::GetIntegerDef(properties, "ServicePort", kDefaultServicePort);
  // Out of range gives the default as well, since GetIntegerDef only covers a value it cannot use:
  // a stored 70000 would not survive the later cast to uint16_t.
  return port >= 1 && port <= 65535 ? port : kDefaultServicePort;
}

}  // namespace

// Orders the names without regard to case, so "ttyA" and "TTYa" are one key. Lookups in a
// container ordered this way find a bridge whatever case the client wrote.
bool TBridgeService::NameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Builds the parts in the order they depend on each other: databases, record workers, reaper and
// retry, stores, and last the protocol, which receives this object and may use it. The callbacks
// capture this, so the destructor must end the threads that call them before the members go.
TBridgeService::TBridgeService(ServiceHost host) : host_(std::move(host)) {
  // Log uses the event log without a null check, so a missing one is refused before any other part
  // exists.
  if (!host_.event_log) throw std::invalid_argument("the service needs an event log");
  config_db_ = storage::MakeConfigDatabase(host_.data_folder);
  log_db_ = storage::MakeLogDatabase(host_.data_folder);
  RecordWorkers::Deps deps;
  deps.log_db = log_db_.get();
  // Read at the time of the push, not now: push_ is set only once the protocol is made, and goes
  // back to null in the destructor.
  deps.push = [this]() -> IRecordPush* { return push_.load(); };
  deps.monitoring_on = [this] { return bridge_monitoring_.load(); };
  deps.now = [this] { return Now(); };
  deps.on_failure = [this](const std::string& text) { Log(EventType::Error, "Record lost: " + text); };
  records_ = std::make_unique<RecordWorkers>(std::move(deps));
  // A queue for bridges that were not ready to be destroyed in FreeBridgeLocked; resetting the
  // pointer there keeps a slow destruction from holding up the caller and bridge_mutex_.
  reaper_ = std::make_unique<TaskQueue<std::unique_ptr<IServiceBridge>>>(
      "BridgeReaper", [](std::unique_ptr<IServiceBridge>& bridge) { bridge.reset(); });
  retry_ = std::make_unique<BridgeRetry>(host_.bridge_retry, [this] { return RetryStoredBridges(); });
  if (host_.components.make_device_store) device_store_ = host_.components.make_device_store(*config_db_);
  if (host_.components.make_log_store) log_store_ = host_.components.make_log_store(*log_db_);
  RegisterServiceTexts();
  SetGlobalBridgeService(this);
  try {
    if (host_.components.make_protocol) protocol_ = host_.components.make_protocol(*this);
  } catch (...) {
    SetGlobalBridgeService(nullptr);  // no destructor runs for a module that was never made
    throw;
  }
  // From here on the record workers can reach the protocol.
  push_ = protocol_.get();
  // Set last, so that a module that could not be made never reports through it.
  log_db_->OnSetAside([this, records = records_.get()](const std::string& report) {
    Log(EventType::Error, report);
    records->StoreLogNow("TBridgeService.LogDatabase", "Error", report);
  });
}

TBridgeService::~TBridgeService() {
  // Nothing may reach the module while it is taken apart: no client first (the
  // server and the responder stop), then the bridges go, which write records,
  // then the queues are drained, and only then the protocol they push to.
  if (GetGlobalBridgeService() == this) SetGlobalBridgeService(nullptr);
  // Sets stopping_, which makes a retry round return at its next row and makes property changes
  // fail.
  BeginStop();
  if (protocol_) {
    try {
      protocol_->StopServiceBrowser();
      protocol_->StopServer();
    } catch (const std::exception& e) {
      Log(EventType::Error, fmt::format("Destroy: {}", e.what()));
    }
  }
  // Must come before bridge_mutex_ is taken. Stop waits for a running round, and a round takes
  // that mutex for each row, so waiting under it would deadlock.
  retry_->Stop();  // makes no bridge any more
  {
    std::lock_guard lock(bridge_mutex_);
    for (auto& [name, live] : bridges_) {
      try {
        live.bridge->Terminate();
      } catch (...) {
        // Destroying it below ends it all the same.
      }
    }
    bridges_.clear();
  }
  // Bridges handed over by FreeBridgeLocked may still write records, so this queue goes while
  // records_ is still there.
  reaper_.reset();
  log_db_->OnSetAside({});  // the report stores through the record workers
  records_.reset();  // drains what is queued, then joins the workers
  // Cleared after the workers have joined, so the records drained above could still be pushed, and
  // before the protocol it points to is destroyed.
  push_ = nullptr;
  try {
    protocol_.reset();
  } catch (...) {
  }
  device_store_.reset();  // after the protocol, whose searches store devices
  log_store_.reset();
  Log(EventType::Information, "Destroy");
}

WallClock::time_point TBridgeService::Now() const { return host_.now ? host_.now() : WallClock::now(); }

// Swallows whatever the event log throws, because it is called from catch blocks and from the
// destructor, where a second exception would hide the first or end the process.
void TBridgeService::Log(EventType type, const std::string& text) {
  try {
    host_.event_log->Write(type, text);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- lifecycle

void TBridgeService::Start() {
  const auto started = std::chrono::steady_clock::now();
  // A log that cannot be used is set aside now rather than at the first record;
  // the log is no reason not to start.
  try {
    log_db_->Open();
  } catch (const std::exception& e) {
    Log(EventType::Error, fmt::format("Log: {}", e.what()));
  }
  bool init_ports = false;
  std::exception_ptr failure;
  try {
    // Goes through the port list so that a start sees the same entries as a client, with the
    // missing name and enable flag filled in.
    Json entries = GetVirtualPortList(Json())["VirtualPortList"];
    // A second pass retries what the first could not bring up (a port that was
    // still going away, a peer library that was still starting).
    for (int pass = 0; pass < 2 && !entries.empty(); ++pass) {
      init_ports = true;
      Json remaining = Json::array();
      for (auto& entry : entries) {
        const std::string name = TJSONFunc::GetString(entry, "PortName");
        try {
          // Saving is off, as the entry comes from the database. True means the bridge is active.
          // False means it is disabled or was made but is not active; such an entry stays for the
          // second pass, where an inactive bridge is freed and made anew.
          if (CreateBridge(entry, false)) {
            // The first pass reports only failures; this line tells that a bridge which failed
            // before has now come up.
            if (pass == 1) Log(EventType::Information, fmt::format("PortName:{}", name));
            continue;
          }
          init_ports = false;
        } catch (const std::exception& e) {
          Log(EventType::Error, fmt::format("PortName:{}, Error:{}", name, e.what()));
        }
        remaining.push_back(std::move(entry));
      }
      entries = std::move(remaining);
    }
    // Also reached for entries that are merely disabled or inactive. RetryStoredBridges skips
    // both, so the retry then ends after one round.
    if (!entries.empty()) retry_->Wake();
  } catch (...) {
    failure = std::current_exception();
  }
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  Log(EventType::Information, fmt::format("Start, Used: {} ms, Init Ports: {}.", used.count(), BoolText(init_ports)));
  // Thrown before the properties are applied: without a readable port list the server is not
  // started.
  if (failure) std::rethrow_exception(failure);

  try {
    ApplyServiceProperties(GetBridgeServiceProperties(Json()));
  } catch (...) {
    failure = std::current_exception();
  }
  if (protocol_ && protocol_->ServerStarted())
    Log(EventType::Information, fmt::format("Start, Service Port: {}.", protocol_->ServerPort()));
  else
    Log(EventType::Information, fmt::format("Start, Service Port: {} (not listening).", tried_port_.load()));
  if (failure) std::rethrow_exception(failure);

  // Started last, once the server has had its turn; without a protocol there is no browser and the
  // line reports False.
  const bool browser = protocol_ && protocol_->StartServiceBrowser();
  Log(EventType::Information, fmt::format("Start, Service Browser Active: {}.", BoolText(browser)));
}

void TBridgeService::BeginStop() {
  // Taken under the properties lock: a property change that runs now finishes
  // first, and none after it can start the server again behind the stop.
  std::lock_guard lock(properties_mutex_);
  stopping_ = true;
}

// Stops in order: clients first, then the bridges, then the records they produced. The bridges are
// only terminated here and stay in bridges_; destroying them is left to the destructor.
void TBridgeService::Stop() {
  BeginStop();
  // Each step runs even when an earlier one failed, so that one broken part
  // cannot leave the bridges running or the last records unwritten.
  auto step = [this](const char* what, const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& e) {
      Log(EventType::Error, fmt::format("Stop Service Error:{}: {}", what, e.what()));
    } catch (...) {
      Log(EventType::Error, fmt::format("Stop Service Error:{}", what));
    }
  };
  step("service browser", [this] {
    if (protocol_) protocol_->StopServiceBrowser();
  });
  step("server", [this] {
    if (protocol_) protocol_->StopServer();
  });
  step("bridges", [this] {
    // Taken before bridge_mutex_, since it waits for a round that may need that mutex. After it,
    // Wake does nothing, so no round brings a bridge back.
    retry_->Stop();
    std::lock_guard lock(bridge_mutex_);
    for (auto& [name, live] : bridges_) {
      try {
        live.bridge->Terminate();
      } catch (const std::exception& e) {
        Log(EventType::Error, fmt::format("Stop Service Error:bridge {}: {}", name, e.what()));
      }
    }
  });
  step("log", [this] {
    // Queued after the bridges have ended and before the drain, so that the stop record is written
    // with the rest.
    records_->AddLog("DDServiceStop", "Information", "Service Stop:" + LocalStampOf(Now()).date_time);
  });
  step("records", [this] {
    // The exception only carries the text to the step wrapper, which logs it.
    if (!records_->Drain(kDrainDeadline)) throw std::runtime_error("records still queued after the deadline");
  });
  Log(EventType::Information, "Stop");
}

// --------------------------------------------------------------- properties

Json TBridgeService::GetBridgeServiceProperties(const Json&) {
  Json properties = Json::object();
  if (auto text = storage::ReadConfigs(*config_db_, kServiceName))
    if (auto parsed = TJSONFunc::ParseJSONObject(*text)) properties = std::move(*parsed);
  if (!properties.contains("ServiceName")) properties["ServiceName"] = kServiceName;
  if (!properties.contains("DisplayName")) properties["DisplayName"] = kServiceDisplayName;
  if (!properties.contains("Description")) properties["Description"] = "";
  return properties;
}

// Applies new properties as one change: check, library, database, running settings. The server is
// not restarted, so a new "ServicePort" counts only when StartServerOnce next runs.
bool TBridgeService::SetBridgeServiceProperties(const Json& arg) {
  ValidateProperties(arg);
  std::lock_guard lock(properties_mutex_);
  // Tested under the lock BeginStop takes, so a change either finishes before the stop or is
  // refused.
  if (stopping_) throw BridgeServiceError("the service is stopping");
  // The library's verdict comes first: it changes nothing when it refuses.
  const Json scout = ScoutcmdSettings(arg);
  if (host_.init_scoutcmd) host_.init_scoutcmd(scout.dump());
  try {
    storage::WriteConfigs(*config_db_, kServiceName, TextOf(arg));
  } catch (...) {
    // The write failed, so the properties read back here are the ones in force before. Handing
    // them to the library again undoes the step above; a failure of that is logged, and the client
    // still gets the write error.
    try {
      if (host_.init_scoutcmd) host_.init_scoutcmd(ScoutcmdSettings(GetBridgeServiceProperties(Json())).dump());
    } catch (const std::exception& e) {
      Log(EventType::Error, fmt::format("Scoutcmd settings not restored: {}", e.what()));
    }
    throw;
  }
  ApplyRunningSettings(arg);
  return true;
}

// The start's counterpart to SetBridgeServiceProperties: it takes what is already stored, without
// ValidateProperties, so the steps below have to cope with values of any shape.
void TBridgeService::ApplyServiceProperties(const Json& properties) {
  // The conditional yields a temporary copy in either case; binding it to a const reference keeps
  // it alive to the end of the method.
  const Json& props = properties.is_object() ? properties : Json::object();
  StartServerOnce(props);
  // Outside the try on purpose of order: a "Scoutcmd" of the wrong type throws to Start after the
  // server had its chance, and the running settings are then not applied.
  const Json scout = ScoutcmdSettings(props);
  try {
    if (host_.init_scoutcmd) host_.init_scoutcmd(scout.dump());
  } catch (const std::exception& e) {
    // Stored before the library's refusal reached the client (an earlier
    // version): the start goes on with the library's settings as they were.
    Log(EventType::Error, fmt::format("Start, Scoutcmd settings refused: {}", e.what()));
  }
  ApplyRunningSettings(props);
}

// Looks upwards from the configured port for the first free one and listens there. With 8000 in
// use and 8001 free, it logs that 8000 is occupied and starts on 8001. Does nothing without a
// protocol, when the server already runs, or once the stop has begun.
void TBridgeService::StartServerOnce(const Json& props) {
  if (!protocol_ || protocol_->ServerStarted() || stopping_) return;
  const int port = ServicePortOf(props);
  int chosen = port;  // none free: listening on it fails and reports why
  const int last = std::min(port + kPortSearchSpan, 65535);
  for (int p = port; p <= last; ++p) {
    // Without a host check a port counts as free, so the configured one is taken at once.
    const bool in_use = host_.is_port_in_use && host_.is_port_in_use(p);
    if (!in_use) {
      chosen = p;
      break;
    }
    // Only the configured port is reported as occupied, which keeps a long search from writing up
    // to a thousand lines.
    if (p == port) Log(EventType::Information, ServiceText("ResStr_TBridgeSerivce_PortOccupied", p));
  }
  // Kept before the server starts, so that Start can name the port even when listening on it
  // throws.
  tried_port_ = chosen;
  protocol_->StartServer(static_cast<uint16_t>(chosen));
}

// Gives the library a complete set: a copy of "Scoutcmd", or an empty object, with one default
// binding added when the key "Bindings" is missing. An empty array counts as present and stays
// empty. The stored properties are not changed.
Json TBridgeService::ScoutcmdSettings(const Json& props) const {
  const Json* scout_value = TJSONFunc::GetValue(props, "Scoutcmd");
  if (scout_value && !scout_value->is_object()) throw BridgeServiceError("\"Scoutcmd\" must be a JSON object");
  Json scout = scout_value ? *scout_value : Json::object();
  if (const Json* bindings = TJSONFunc::GetValue(scout, "Bindings"); bindings && !bindings->is_array())
    throw BridgeServiceError("\"Scoutcmd\".\"Bindings\" must be a JSON array");
  if (!scout.contains("Bindings")) {
    Json binding = Json::object();
    binding["IP"] = host_.local_ip ? host_.local_ip() : "";
    binding["Port"] = "65534";
    scout["Bindings"] = Json::array({binding});
  }
  return scout;
}

// Takes over what can change while the service runs. Parts that are absent are left out of the
// text for the port library, and without "ThreadParams" the two thread settings keep their values.
void TBridgeService::ApplyRunningSettings(const Json& props) {
  enabled_service_browser_ = TJSONFunc::GetBooleanDef(props, "EnabledServiceBrowser", true);
  Json portlink = Json::object();
  if (const Json* threads = TJSONFunc::GetValue(props, "ThreadParams")) {
    // Cannot fail for properties that passed ValidateProperties; it catches those stored earlier
    // and read at the start.
    if (!threads->is_object()) throw BridgeServiceError("\"ThreadParams\" must be a JSON object");
    portlink["ThreadParams"] = *threads;
    SetTaskMaxWaitFor(TJSONFunc::GetInteger(*threads, "TaskMaxWaitFor"));
    SetActiveDataQueueMgr(TJSONFunc::GetBoolean(*threads, "ActiveDataQueueMgr"));
  }
  if (const Json* params = TJSONFunc::GetValue(props, "PortlinkPublicParams")) {
    if (!params->is_object()) throw BridgeServiceError("\"PortlinkPublicParams\" must be a JSON object");
    portlink["PortlinkPublicParams"] = *params;
  }
  if (host_.init_portlink) host_.init_portlink(portlink.dump());
}

// ------------------------------------------------------------------- bridges

bool TBridgeService::CreateBridge(const Json& arg, bool save) {
  const std::string name = RequirePortName(arg);
  // Required, so that a client must say which it wants; the default in the next line is for a
  // value that is present but not readable as a boolean.
  if (!TJSONFunc::GetValue(arg, "PortEnable")) throw BridgeServiceError("missing \"PortEnable\"");
  const bool enable = TJSONFunc::GetBooleanDef(arg, "PortEnable", true);
  std::lock_guard lock(bridge_mutex_);
  // Forgets the last reason, so that a later failure in a retry round is logged even if its text
  // is the same as before.
  retry_errors_.erase(name);
  return CreateBridgeLocked(name, enable, arg, save);
}

bool TBridgeService::CreateBridgeLocked(const std::string& name, bool enable, const Json& arg, bool save) {
  // A port in use is neither replaced nor disabled. Checked before the row is written, so a
  // refusal leaves nothing to undo.
  if (auto it = bridges_.find(name); it != bridges_.end()) {
    const std::string holder = HolderOf(*it->second.bridge);
    if (!holder.empty()) throw BridgeServiceError(ServiceText("CreateBridge_00", name, holder));
  }
  std::optional<storage::BridgeRow> stored;
  if (save) {
    // Read before it is overwritten. If there was no row, the empty optional tells
    // RestoreRowLocked to delete the new one.
    stored = storage::FindBridge(*config_db_, name);
    storage::SaveBridge(*config_db_, name, enable, TextOf(arg));
  }
  try {
    // A null configuration means disabled: a live bridge is freed and no other is made.
    return ReplaceBridgeLocked(name, enable ? &arg : nullptr);
  } catch (...) {
    if (save) RestoreRowLocked(name, stored);
    throw;
  }
}

// Swaps the live bridge for one made from config. The old one must go first because both use the
// same port name, so there is a gap in which neither exists; if a step fails, the old
// configuration is used to make a bridge again and the error still reaches the caller.
bool TBridgeService::ReplaceBridgeLocked(const std::string& name, const Json* config) {
  std::optional<Json> previous;
  if (auto it = bridges_.find(name); it != bridges_.end()) {
    // A copy, as FreeBridgeLocked erases the entry that holds it.
    previous = it->second.config;
    try {
      // The port itself is kept, for the new bridge to take or, when disabling, until
      // RemoveBridgeLocked removes it.
      FreeBridgeLocked(name, true);
    } catch (...) {
      RecomputeMonitoringLocked();
      // Even when it throws, FreeBridgeLocked has already taken the bridge out of bridges_, so it
      // must be made again rather than left alone.
      MakeAgainLocked(name, *previous);
      throw;
    }
    RecomputeMonitoringLocked();
    std::this_thread::sleep_for(host_.replace_wait);  // lets the port settle before it is taken again
  }
  if (!config) return false;
  try {
    return MakeBridgeLocked(name, *config);
  } catch (...) {
    if (previous) MakeAgainLocked(name, *previous);
    throw;
  }
}

bool TBridgeService::MakeBridgeLocked(const std::string& name, const Json& config) {
  if (!host_.make_bridge) throw BridgeServiceError("no port engine to create bridges with");
  std::unique_ptr<IServiceBridge> bridge = host_.make_bridge(*this, name, config);
  if (!bridge) throw BridgeServiceError("the bridge \"" + name + "\" could not be created");
  // The reference stays good after the move: only the pointer changes hands, not the bridge.
  IServiceBridge& live = *bridge;
  // Reached only with a bridge in hand, so a failed creation leaves no entry. Callers have freed
  // an earlier bridge of this name, or know there is none.
  bridges_[name] = {std::move(bridge), config};
  return live.GetActive();
}

// Fallback for callers that are already handling an error: a failure here is logged and left to
// the retry, so that the first error is the one thrown on.
void TBridgeService::MakeAgainLocked(const std::string& name, const Json& config) {
  try {
    MakeBridgeLocked(name, config);
  } catch (const std::exception& e) {
    Log(EventType::Error, fmt::format("PortName:{}, Error:{}", name, e.what()));
    // Allowed while bridge_mutex_ is held, as Wake does not wait for a round in progress. The
    // round works from the database and skips the bridge if it is no longer stored or enabled.
    retry_->Wake();
  }
}

void TBridgeService::RestoreRowLocked(const std::string& name, const std::optional<storage::BridgeRow>& row) {
  try {
    if (row)
      storage::SaveBridge(*config_db_, row->port_name, row->port_enable, row->configs);
    else
      storage::DeleteBridge(*config_db_, name);
  } catch (const std::exception& e) {
    Log(EventType::Error, fmt::format("PortName:{}, Error:the stored bridge could not be written back: {}", name,
                                      e.what()));
    // Lets a round act on whatever row is left: if it is enabled and has no live bridge, one is
    // made from it.
    retry_->Wake();
  }
}

// Takes a bridge out of the map and ends it, keeping or removing its port. False means there was
// none. When the port reports a failed delete it throws, but only after the bridge has been
// destroyed or handed to the reaper, so the entry is gone either way.
bool TBridgeService::FreeBridgeLocked(const std::string& name, bool keep_port) {
  auto it = bridges_.find(name);
  if (it == bridges_.end()) return false;
  std::unique_ptr<IServiceBridge> bridge = std::move(it->second.bridge);
  bridges_.erase(it);
  // Fetched now because the bridge may no longer exist when the error text below is made.
  const std::string port_name = bridge->PortName();
  const bool deleted = bridge->Delete(keep_port);
  bool free = false;
  for (int poll = 0; poll < kFreePolls; ++poll) {
    if (poll > 0) std::this_thread::sleep_for(kFreePollWait);
    // The first poll comes without a wait, so a bridge that is already idle costs no delay.
    if ((free = bridge->CanFree())) break;
  }
  if (free) {
    bridge.reset();
  } else {
    bridge->AddLogMessage("TBridgeService.DeleteBridge", "Error", "Can not free.");
    reaper_->Push(std::move(bridge));  // destroyed there once whatever still runs inside it has ended
  }
  if (!deleted) throw BridgeServiceError(ServiceText("ResStr_TBridgeSerivce_DeleteBridgeError", port_name));
  return true;
}

bool TBridgeService::DeleteBridge(const Json& arg) {
  const std::string name = RequirePortName(arg);
  std::lock_guard lock(bridge_mutex_);
  if (auto it = bridges_.find(name); it != bridges_.end()) {
    const std::string holder = HolderOf(*it->second.bridge);
    if (!holder.empty()) throw BridgeServiceError(ServiceText("DeleteBridge_00", name, holder));
  }
  try {
    const std::optional<storage::BridgeRow> stored = storage::FindBridge(*config_db_, name);
    // The row goes first: if the database refuses, the live bridge has not been touched. If
    // removing the bridge fails instead, the row is written back from the copy.
    storage::DeleteBridge(*config_db_, name);
    try {
      RemoveBridgeLocked(name);
    } catch (...) {
      RestoreRowLocked(name, stored);
      throw;
    }
  } catch (const std::exception& e) {
    // Covers failures of the database and of the removal alike; the refusal for a port in use is
    // thrown earlier and leaves no record.
    records_->AddLog("TBridgeService.DeleteBridge", "Error", e.what());
    throw;
  }
  retry_errors_.erase(name);
  return true;
}

// Ends a bridge together with its port, where ReplaceBridgeLocked keeps the port. On failure the
// caller puts the row back, and the bridge is made again here to match it.
void TBridgeService::RemoveBridgeLocked(const std::string& name) {
  auto it = bridges_.find(name);
  if (it == bridges_.end()) {
    // A disabled bridge left its port behind when it was freed; it goes now.
    if (host_.remove_kept_port && !host_.remove_kept_port(name))
      throw BridgeServiceError(ServiceText("ResStr_TBridgeSerivce_DeleteBridgeError", name));
    return;
  }
  const Json config = it->second.config;
  try {
    FreeBridgeLocked(name, false);
  } catch (...) {
    RecomputeMonitoringLocked();
    MakeAgainLocked(name, config);  // on the port that could not go
    throw;
  }
  RecomputeMonitoringLocked();
}

// One round of the retry, run on its thread: makes the stored, enabled bridges that have no live
// one. False ends the rounds until the next Wake. If reading the database throws, BridgeRetry
// counts the round as unfinished and comes back.
bool TBridgeService::RetryStoredBridges() {
  bool left = false;
  for (const storage::BridgeRow& listed : storage::ListBridges(*config_db_)) {
    // Taken anew for each row, so that clients get their turn between two bridges, which can be
    // slow to make.
    std::lock_guard lock(bridge_mutex_);
    if (stopping_) return false;
    // Read again under the lock: a client may have changed or deleted it meanwhile.
    const std::optional<storage::BridgeRow> row = storage::FindBridge(*config_db_, listed.port_name);
    // A bridge that exists but is not active counts as done here; only a missing one is retried.
    if (!row || bridges_.count(row->port_name) > 0) continue;
    // Read as the start reads it.
    const Json entry = EntryOf(*row);
    if (!TJSONFunc::GetBooleanDef(entry, "PortEnable", true)) continue;
    try {
      // Saving is off, so a failed attempt leaves the stored row as it was for the next round.
      CreateBridgeLocked(RequirePortName(entry), true, entry, false);
      retry_errors_.erase(row->port_name);
      Log(EventType::Information, fmt::format("PortName:{}", row->port_name));
    } catch (const std::exception& e) {
      left = true;
      // Logged when it first fails and when the reason changes, not every round.
      if (std::string& last = retry_errors_[row->port_name]; last != e.what()) {
        last = e.what();
        Log(EventType::Error, fmt::format("PortName:{}, Error:{}", row->port_name, last));
      }
    }
  }
  return left;
}

// Stored bridges with their live state added. Rows and bridges are read under one hold of the
// lock, so the list cannot show a row whose bridge is just being replaced.
Json TBridgeService::GetVirtualPortList(const Json&) {
  Json list = Json::array();
  std::lock_guard lock(bridge_mutex_);
  for (const storage::BridgeRow& row : storage::ListBridges(*config_db_)) {
    Json entry = EntryOf(row);
    auto live = bridges_.find(row.port_name);
    if (live == bridges_.end()) {
      entry["PortActive"] = "False";
      list.push_back(std::move(entry));
      continue;
    }
    IServiceBridge& bridge = *live->second.bridge;
    // Points into the entry, so the states below are written straight into the copy that is
    // returned; the stored row keeps its text.
    Json* clients = entry.contains("TCPClients") && entry["TCPClients"].is_array() ? &entry["TCPClients"] : nullptr;
    if (clients) {
      for (const BridgeClientState& client : bridge.GetTCPClients()) {
        for (Json& saved : *clients) {
          const Json* host = TJSONFunc::GetValue(saved, "Host");
          const Json* port = TJSONFunc::GetValue(saved, "Port");
          if (!host || !port) continue;
          // Compared as text without regard to case, so a stored port 4001 and a stored "4001"
          // both match a client on port 4001.
          if (!EqualsNoCase(TJSONFunc::ValueText(*host), client.host) ||
              !EqualsNoCase(TJSONFunc::ValueText(*port), std::to_string(client.port)))
            continue;
          saved.erase("Connected");
          saved["Connected"] = BoolText(client.connected);
          // One live client marks one saved entry: of two saved entries with the same host and
          // port, only the first is updated.
          break;
        }
      }
    }
    entry["PortActive"] = BoolText(bridge.GetActive());
    list.push_back(std::move(entry));
  }
  return Json{{"VirtualPortList", std::move(list)}};
}

Json TBridgeService::GetAllPortList() {
  std::vector<std::string> names = host_.machine_ports ? host_.machine_ports() : std::vector<std::string>{};
  std::stable_sort(names.begin(), names.end(), TSerialPortNameComparer());
  Json list = Json::array();
  for (const auto& name : names) list.push_back(Json{{"PortName", name}});
  return Json{{"AllPortList", std::move(list)}};
}

Json TBridgeService::GetRealPortList(const Json&) {
  // Starts from the sorted list of the machine's ports and takes the virtual ones out, so the
  // order is kept.
  Json list = std::move(GetAllPortList()["AllPortList"]);
  const std::vector<std::string> virtual_ports = host_.virtual_ports ? host_.virtual_ports() : std::vector<std::string>{};
  for (const std::string& name : virtual_ports) {
    if (name.empty()) continue;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (EqualsNoCase(TJSONFunc::GetString(*it, "PortName"), name)) {
        list.erase(it);
        // Needed, as erase makes the iterator invalid; one listed port goes for each virtual name.
        break;
      }
    }
  }
  return Json{{"RealPortList", std::move(list)}};
}

// Succeeds even when the name is valid but no such bridge is live; nothing is switched on then,
// and a bridge made later is not affected.
bool TBridgeService::StartBridgeMonitoring(const Json& arg) {
  const std::string name = RequirePortName(arg);
  std::lock_guard lock(bridge_mutex_);
  if (auto it = bridges_.find(name); it != bridges_.end()) {
    it->second.bridge->SetMonitoring(true);
    RecomputeMonitoringLocked();
  }
  return true;
}

bool TBridgeService::StopBridgeMonitoring(const Json& arg) {
  const std::string name = RequirePortName(arg);
  std::lock_guard lock(bridge_mutex_);
  if (auto it = bridges_.find(name); it != bridges_.end()) it->second.bridge->SetMonitoring(false);
  RecomputeMonitoringLocked();
  return true;
}

void TBridgeService::StopAllBridgeMonitoring() {
  std::lock_guard lock(bridge_mutex_);
  for (auto& [name, live] : bridges_)
    if (live.bridge->GetMonitoring()) live.bridge->SetMonitoring(false);
  RecomputeMonitoringLocked();
}

// Sets the one flag the record workers read without taking bridge_mutex_. It has to be worked out
// again after a bridge is freed as well as after a switch, or it would stay on when the last
// monitored bridge has gone.
void TBridgeService::RecomputeMonitoringLocked() {
  bool any = false;
  for (auto& [name, live] : bridges_) any = any || live.bridge->GetMonitoring();
  bridge_monitoring_ = any;
}

// ------------------------------------------------------ devices and logs

Json TBridgeService::GetDeviceList(const Json& arg) {
  // The host may supply no store factory; the call is then refused instead of going through a null
  // pointer. The log methods below do the same.
  if (!device_store_) throw BridgeServiceError("devices are not available");
  return device_store_->GetDeviceList(arg);
}

bool TBridgeService::CreateDevice(Json& arg) {
  if (!device_store_) throw BridgeServiceError("devices are not available");
  return device_store_->CreateDevice(arg);
}

bool TBridgeService::DeleteDevice(const Json& arg) {
  if (!device_store_) throw BridgeServiceError("devices are not available");
  return device_store_->DeleteDevice(arg);
}

std::unique_ptr<protocol::TextSource> TBridgeService::GetLogs(const Json& arg) {
  if (!log_store_) throw BridgeServiceError("logs are not available");
  return log_store_->GetLogs(arg);
}

bool TBridgeService::DeleteLogs(const Json& arg) {
  if (!log_store_) throw BridgeServiceError("logs are not available");
  return log_store_->DeleteLogs(arg);
}

// ---------------------------------------------------- port event handlers

void TBridgeService::PortEvent(IServiceBridge& sender, const char* event,
                               const std::function<std::string()>& message) {
  // The message comes as a function so that its text is not built for a bridge nobody monitors,
  // which matters for events that come often. No bridge lock is taken here, so an event raised
  // while a locked method ends the bridge does not wait on that method.
  if (!sender.GetMonitoring()) return;
  records_->AddMonitoring("BridgeMonitoring", event, [&](Json& data) {
    data["PortName"] = sender.PortName();
    data["Type"] = "Status";
    data["Message"] = message();
  });
}

void TBridgeService::BridgeOnOpenClose(IServiceBridge& sender, bool) {
  // The port's state when the record is built counts, not the event's value.
  PortEvent(sender, "OnOpenClose", [&] {
    // Asking the bridge gives the state at this moment: if it was opened and closed again before
    // the text is made, the record says closed.
    return sender.GetOpened() ? ServiceText("LanResStr_TBridgeSerivce_BridgeOpened")
                              : ServiceText("LanResStr_TBridgeSerivce_BridgeClosed");
  });
}

void TBridgeService::BridgeOnBaudRate(IServiceBridge& sender, int32_t baudrate) {
  PortEvent(sender, "OnBaudRate", [&] { return fmt::format("Baudrate:{}", baudrate); });
}

void TBridgeService::BridgeOnBreak(IServiceBridge& sender, bool brk) {
  PortEvent(sender, "OnBreak", [&] { return std::string(brk ? "Break" : "Not Break"); });
}

void TBridgeService::BridgeOnDTR(IServiceBridge& sender, bool dtr) {
  PortEvent(sender, "OnDTR", [&] { return std::string(dtr ? "DTR Enable" : "DTR Disable"); });
}

void TBridgeService::BridgeOnHandflow(IServiceBridge& sender, int32_t control_hand_shake, int32_t flow_replace,
                                      int32_t xon_limit, int32_t xoff_limit) {
  PortEvent(sender, "OnHandflow", [&] {
    return fmt::format("ControlHandShake:{}, FlowReplace:{}, XOnLimit:{}, XOffLimit:{}", control_hand_shake,
                       flow_replace, xon_limit, xoff_limit);
  });
}

void TBridgeService::BridgeOnLineControl(IServiceBridge& sender, int32_t stop_bits, int32_t parity,
                                         int32_t word_length) {
  PortEvent(sender, "OnLineControl", [&] {
    return fmt::format("StopBits:{}, Parity:{}, WordLength:{}", stop_bits, parity, word_length);
  });
}

void TBridgeService::BridgeOnRING(IServiceBridge& sender, bool ring) {
  PortEvent(sender, "OnRING", [&] { return std::string(ring ? "Ring" : "Not Ring"); });
}

void TBridgeService::BridgeOnRTS(IServiceBridge& sender, bool rts) {
  PortEvent(sender, "OnRTS", [&] { return std::string(rts ? "RTS Enable" : "RTS Disable"); });
}

void TBridgeService::BridgeOnSpecialChars(IServiceBridge& sender, int32_t eof_char, int32_t error_char,
                                          int32_t break_char, int32_t event_char, int32_t xon_char, int32_t xoff_char) {
  PortEvent(sender, "OnSpecialChars", [&] {
    return fmt::format("EofChar:{}, ErrorChar:{}, BreakChar:{}, EventChar:{}, XOnChar:{}, XOffChar:{}", eof_char,
                       error_char, break_char, event_char, xon_char, xoff_char);
  });
}

void TBridgeService::BridgeOnTimeouts(IServiceBridge& sender, int32_t read_interval, int32_t read_total_multiplier,
                                      int32_t read_total_constant, int32_t write_total_multiplier,
                                      int32_t write_total_constant) {
  PortEvent(sender, "OnTimeouts", [&] {
    return fmt::format(
        "ReadIntervalTimeout {}, ReadTotalTimeoutMultiplier {}, ReadTotalTimeoutConstant {}, "
        "WriteTotalTimeoutMultiplier {}, WriteTotalTimeoutConstant {}",
        read_interval, read_total_multiplier, read_total_constant, write_total_multiplier, write_total_constant);
  });
}

}  // namespace pv
