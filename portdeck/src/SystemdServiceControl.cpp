// The service control on systemd, over the system bus (sd-bus). A service name
// is a unit name without its ".service" suffix.
#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

#include "ServiceManager.h"

namespace pv {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kSuffix = ".service";

// Takes a service name with or without the suffix: "cron" becomes "cron.service", and
// "cron.service" stays as it is. The bare text ".service" has no name in front and gets the suffix
// added.
std::string UnitName(const std::string& service) {
  const size_t n = std::strlen(kSuffix);
  if (service.size() > n && service.compare(service.size() - n, n, kSuffix) == 0) return service;
  return service + kSuffix;
}

bool IsServiceUnit(const std::string& unit) {
  const size_t n = std::strlen(kSuffix);
  return unit.size() > n && unit.compare(unit.size() - n, n, kSuffix) == 0;
}

// Cuts off the suffix length without looking, so callers check IsServiceUnit first: "ssh.service",
// 11 characters, less 8 gives "ssh".
std::string ServiceName(const std::string& unit) { return unit.substr(0, unit.size() - std::strlen(kSuffix)); }

// No systemd state maps to a paused or pause-pending one. A failed unit counts as stopped, and a
// text not listed here counts as running.
TServiceState StateOf(const std::string& active_state) {
  if (active_state == "activating") return TServiceState::ssStartPending;
  if (active_state == "deactivating") return TServiceState::ssStopPending;
  if (active_state == "inactive" || active_state == "failed") return TServiceState::ssStopped;
  return TServiceState::ssRunning;  // active, reloading, refreshing
}

// Owns one bus message or error and turns failures into ServiceError.
struct Reply {
  // Strings read from a message point into it, so they last only as long as this Reply; copy what
  // has to outlive it.
  sd_bus_message* message = nullptr;
  ~Reply() { sd_bus_message_unref(message); }
};
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// sd-bus returns a negative errno on failure. The message sent back over the bus is preferred when
// there is one, otherwise -rc gives the system's text, as EACCES does for -EACCES.
void Check(int rc, const char* what, const sd_bus_error* error = nullptr) {
  if (rc >= 0) return;
  std::string message = std::string(what) + ": ";
  message += (error && error->message) ? error->message : std::strerror(-rc);
  throw ServiceError(message);
}

// Talks to systemd's manager object over one bus connection held for the object's lifetime.
// Methods taking a service name turn it into a unit name first, and those that read properties
// then ask for the unit's object path.
class SystemdServiceControl final : public IServiceControl {
 public:
  explicit SystemdServiceControl(const std::string& machine) {
    const int rc = machine.empty() ? sd_bus_open_system(&bus_) : sd_bus_open_system_remote(&bus_, machine.c_str());
    Check(rc, "cannot reach systemd");
  }
  ~SystemdServiceControl() override { sd_bus_flush_close_unref(bus_); }

  // ListUnits covers only the units systemd has in memory; installed but unloaded services are
  // added from the unit files at the end. Each listed service costs one more bus call, for its
  // CanStop property.
  std::vector<ServiceEntry> EnumServices() override {
    std::vector<ServiceEntry> entries;
    Reply reply;
    BusError error;
    Check(sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "ListUnits", &error.error,
                             &reply.message, ""),
          "ListUnits", &error.error);
    Check(sd_bus_message_enter_container(reply.message, 'a', "(ssssssouso)"), "ListUnits");
    const char *name, *description, *load, *active, *sub, *following, *path, *job_type, *job_path;
    uint32_t job_id;
    // The read gives 0 at the end of the array. The pointers are borrowed from the reply, so each
    // entry copies its strings.
    while (sd_bus_message_read(reply.message, "(ssssssouso)", &name, &description, &load, &active, &sub, &following,
                               &path, &job_id, &job_type, &job_path) > 0) {
      if (!IsServiceUnit(name)) continue;
      ServiceEntry entry{ServiceName(name), description, {}};
      entry.status = StatusOf(path, active);
      entries.push_back(std::move(entry));
    }
    AddUnloadedUnitFiles(entries);
    return entries;
  }

  ServiceStatus QueryStatus(const std::string& name) override {
    const std::string path = UnitPath(name);
    return StatusOf(path, GetString(path, kUnitInterface, "ActiveState"));
  }

  void Start(const std::string& name) override { CallJob("StartUnit", name); }

  // StatusOf never reports saPauseContinue, so ServicePause and ServiceContinue already refuse
  // before they get here.
  void Control(const std::string& name, ServiceControlCode code) override {
    if (code != ServiceControlCode::kStop) throw ServiceError("systemd services cannot be paused or continued");
    CallJob("StopUnit", name);
  }

  ServiceConfig QueryConfig(const std::string& name) override {
    const std::string path = UnitPath(name);
    ServiceConfig config;
    const std::string file_state = GetString(path, kUnitInterface, "UnitFileState");
    // The prefix tests also take in the runtime variants such as "enabled-runtime" and
    // "masked-runtime". A unit that is "disabled" can still be started by hand and therefore
    // counts as manual; only a masked one is ssDisabled.
    if (file_state.rfind("enabled", 0) == 0 || file_state == "alias" || file_state == "indirect")
      config.start_type = TServiceStartup::ssAutomatic;
    else if (file_state.rfind("masked", 0) == 0)
      config.start_type = TServiceStartup::ssDisabled;
    else
      config.start_type = TServiceStartup::ssManual;
    config.user_name = GetString(path, kServiceInterface, "User");
    config.binary_path = ExecStartPath(path);
    return config;
  }

  void ChangeStartType(const std::string& name, TServiceStartup start_type) override {
    const std::string unit = UnitName(name);
    // sd_bus_message_append_strv reads up to the null pointer.
    const char* units[] = {unit.c_str(), nullptr};
    BusError error;
    Reply reply;
    sd_bus_message* call = nullptr;
    auto call_files = [&](const char* method, const char* signature_tail, auto... flags) {
      Check(sd_bus_message_new_method_call(bus_, &call, kDestination, kManagerPath, kManagerInterface, method), method);
      int rc = sd_bus_message_append_strv(call, const_cast<char**>(units));
      if (rc >= 0) rc = sd_bus_message_append(call, signature_tail, flags...);
      if (rc >= 0) rc = sd_bus_call(bus_, call, 0, &error.error, nullptr);
      // Released before the check, because Check may throw.
      sd_bus_message_unref(call);
      Check(rc, method, &error.error);
    };
    // The order matters: a masked unit can't be enabled, so the mask goes first. Manual is then
    // unmask and disable, while disabled is unmask, disable and mask. The first flag, 0, makes the
    // change persistent instead of runtime only; the second, 1, lets existing links be replaced.
    call_files("UnmaskUnitFiles", "b", 0);
    if (start_type == TServiceStartup::ssAutomatic) call_files("EnableUnitFiles", "bb", 0, 1);
    else call_files("DisableUnitFiles", "b", 0);
    if (start_type == TServiceStartup::ssDisabled) call_files("MaskUnitFiles", "bb", 0, 1);
    // Makes systemd read the changed unit files and links again.
    Check(sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "Reload", &error.error, nullptr, ""),
          "Reload", &error.error);
  }

  std::vector<std::string> EnumDependents(const std::string& name) override {
    const std::string path = UnitPath(name);
    std::vector<std::string> dependents;
    // These are the reverse dependencies as systemd knows them. Targets and other unit types are
    // filtered out below, and a service named by two of the properties is listed twice.
    for (const char* property : {"RequiredBy", "WantedBy", "BoundBy"}) {
      char** units = nullptr;
      BusError error;
      Check(sd_bus_get_property_strv(bus_, kDestination, path.c_str(), kUnitInterface, property, &error.error, &units),
            property, &error.error);
      // The array and each string in it belong to the caller, hence the separate frees.
      for (char** it = units; it && *it; ++it) {
        if (IsServiceUnit(*it)) dependents.push_back(ServiceName(*it));
        free(*it);
      }
      free(units);
    }
    return dependents;
  }

  // systemd has no lock of its unit database; changes are serialised by systemd itself.
  void LockDatabase() override {}
  void UnlockDatabase() override {}

  // A return is only a hint that something changed: the signal covers any property of the unit,
  // and TServiceInfo::WaitFor queries the status again each time.
  void WaitForChange(const std::string& name, std::chrono::milliseconds limit) override {
    if (!subscribed_) {
      BusError error;
      // Without a subscriber systemd does not send the unit's change signals.
      sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "Subscribe", &error.error, nullptr, "");
      subscribed_ = true;
    }
    const std::string path = UnitPath(name);
    // The handler writes to the local `changed`, so the slot has to be released before this method
    // returns.
    sd_bus_slot* slot = nullptr;
    bool changed = false;
    sd_bus_match_signal(
        bus_, &slot, kDestination, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
        [](sd_bus_message*, void* userdata, sd_bus_error*) {
          *static_cast<bool*>(userdata) = true;
          return 0;
        },
        &changed);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!changed) {
      const int processed = sd_bus_process(bus_, nullptr);
      if (processed < 0) break;
      // More messages may already be queued, so they are worked off before waiting. The wait also
      // wakes for unrelated bus traffic, which is why the remaining time is worked out anew on
      // each round.
      if (processed > 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(end - now);
      if (sd_bus_wait(bus_, static_cast<uint64_t>(wait.count())) < 0) break;
    }
    sd_bus_slot_unref(slot);
  }

 private:
  // LoadUnit also gives a path for a unit that is not in memory yet, which the entries from
  // AddUnloadedUnitFiles need.
  std::string UnitPath(const std::string& name) {
    const std::string unit = UnitName(name);
    Reply reply;
    BusError error;
    Check(sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "LoadUnit", &error.error,
                             &reply.message, "s", unit.c_str()),
          "LoadUnit", &error.error);
    const char* path = nullptr;
    Check(sd_bus_message_read(reply.message, "o", &path), "LoadUnit");
    return path;
  }

  std::string GetString(const std::string& path, const char* interface, const char* property) {
    char* value = nullptr;
    BusError error;
    Check(sd_bus_get_property_string(bus_, kDestination, path.c_str(), interface, property, &error.error, &value),
          property, &error.error);
    std::string text = value ? value : "";
    free(value);
    return text;
  }

  // Check point and wait hint stay 0, so WaitFor uses DefaultWaitPeriod and sees no progress: by
  // default it gives up after about 100 s. If CanStop can't be read, the service is merely
  // reported as not stoppable.
  ServiceStatus StatusOf(const std::string& path, const std::string& active_state) {
    ServiceStatus status;
    status.state = StateOf(active_state);
    status.accepts = saShutdown;
    // An int, not a bool, because sd-bus stores a "b" value as an int.
    int can_stop = 0;
    BusError error;
    Reply reply;
    if (sd_bus_get_property(bus_, kDestination, path.c_str(), kUnitInterface, "CanStop", &error.error,
                            &reply.message, "b") >= 0 &&
        sd_bus_message_read(reply.message, "b", &can_stop) >= 0 && can_stop)
      status.accepts |= saStop;
    return status;
  }

  // Gives the program of the first ExecStart command, without its arguments. A failure or a unit
  // with no such command gives an empty path, so the rest of the configuration can still be
  // returned.
  std::string ExecStartPath(const std::string& path) {
    Reply reply;
    BusError error;
    if (sd_bus_get_property(bus_, kDestination, path.c_str(), kServiceInterface, "ExecStart", &error.error,
                            &reply.message, "a(sasbttttuii)") < 0)
      return {};
    if (sd_bus_message_enter_container(reply.message, 'a', "(sasbttttuii)") <= 0) return {};
    if (sd_bus_message_enter_container(reply.message, 'r', "sasbttttuii") <= 0) return {};
    const char* binary = nullptr;
    if (sd_bus_message_read(reply.message, "s", &binary) < 0 || !binary) return {};
    return binary;
  }

  // Adds services that have a unit file but were not in ListUnits. They are entered as stopped
  // without asking systemd about each, and the name doubles as display name because the file list
  // has no description. If the list can't be fetched, the loaded units stand alone.
  void AddUnloadedUnitFiles(std::vector<ServiceEntry>& entries) {
    Reply reply;
    BusError error;
    if (sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "ListUnitFiles", &error.error,
                           &reply.message, "") < 0)
      return;
    if (sd_bus_message_enter_container(reply.message, 'a', "(ss)") < 0) return;
    const char *file, *state;
    while (sd_bus_message_read(reply.message, "(ss)", &file, &state) > 0) {
      const char* slash = std::strrchr(file, '/');
      const std::string unit = slash ? slash + 1 : file;
      // A name with "@" is a template or an instance of one; a template can't be started without
      // an instance name.
      if (!IsServiceUnit(unit) || unit.find('@') != std::string::npos) continue;
      const std::string name = ServiceName(unit);
      bool known = false;
      for (const ServiceEntry& entry : entries) known = known || entry.name == name;
      if (!known) entries.push_back({name, name, {TServiceState::ssStopped, saStop | saShutdown, 0, 0}});
    }
  }

  // Returns once systemd has queued the job, not when it is done; callers follow the outcome
  // through ActiveState. "replace" lets the new job take the place of a conflicting queued one.
  void CallJob(const char* method, const std::string& name) {
    const std::string unit = UnitName(name);
    BusError error;
    Check(sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, method, &error.error, nullptr, "ss",
                             unit.c_str(), "replace"),
          method, &error.error);
  }

  sd_bus* bus_ = nullptr;
  // Belongs to the connection, so one Subscribe call serves all later waits.
  bool subscribed_ = false;
};

}  // namespace

// Nothing is opened until the manager calls the factory; a bus that can't be reached then throws
// ServiceError from the constructor.
ServiceControlFactory SystemdServiceControlFactory() {
  return [](const std::string& machine) -> std::unique_ptr<IServiceControl> {
    return std::make_unique<SystemdServiceControl>(machine);
  };
}

}  // namespace pv
