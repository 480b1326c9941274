// The machine's service manager as the management client uses it: a list of the
// installed services with their states, start, stop, pause and continue with a
// bounded wait for the new state, their configuration and start type. The
// operating system's side is an IServiceControl: systemd over D-Bus, or a test
// double.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pv {

enum class TServiceState { ssStopped, ssStartPending, ssStopPending, ssRunning, ssContinuePending, ssPausePending, ssPaused };
enum TServiceAccept : unsigned { saStop = 1, saPauseContinue = 2, saShutdown = 4 };
using TServiceAccepts = unsigned;  // set of TServiceAccept bits
enum class TServiceStartup { ssAutomatic, ssManual, ssDisabled };

struct ServiceStatus {
  TServiceState state = TServiceState::ssStopped;
  TServiceAccepts accepts = 0;
  uint32_t check_point = 0;  // advances while a pending state makes progress
  uint32_t wait_hint_ms = 0; // expected time of the pending state; 0 when unknown
};

struct ServiceEntry {
  std::string name;
  std::string display_name;
  ServiceStatus status;
};

struct ServiceConfig {
  bool own_process = true;
  bool interactive = false;
  TServiceStartup start_type = TServiceStartup::ssManual;
  std::string binary_path;
  std::string user_name;
};

enum class ServiceControlCode { kStop, kPause, kContinue };

// The operating system's service control for one machine.
class IServiceControl {
 public:
  virtual ~IServiceControl() = default;
  virtual std::vector<ServiceEntry> EnumServices() = 0;
  virtual ServiceStatus QueryStatus(const std::string& name) = 0;
  virtual void Start(const std::string& name) = 0;
  virtual void Control(const std::string& name, ServiceControlCode code) = 0;
  virtual ServiceConfig QueryConfig(const std::string& name) = 0;
  virtual void ChangeStartType(const std::string& name, TServiceStartup start_type) = 0;
  virtual std::vector<std::string> EnumDependents(const std::string& name) = 0;
  virtual void LockDatabase() = 0;
  virtual void UnlockDatabase() = 0;
  // Returns when the service's status may have changed, or after `limit`.
  virtual void WaitForChange(const std::string& name, std::chrono::milliseconds limit) = 0;
};

// Opens the service control of a machine ("" for this one); throws on failure.
using ServiceControlFactory = std::function<std::unique_ptr<IServiceControl>(const std::string& machine)>;
// systemd over D-Bus: the system bus, or for another machine the bus over ssh.
ServiceControlFactory SystemdServiceControlFactory();

class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TServiceManager;

class TServiceInfo {
 public:
  TServiceInfo(TServiceManager& manager, int index, ServiceEntry entry);

  const std::string& ServiceName() const { return entry_.name; }
  const std::string& DisplayName() const { return entry_.display_name; }
  int Index() const { return index_; }
  // With Live, the status is asked for first; otherwise the last fetched one counts.
  bool Live = false;

  TServiceState State();
  TServiceAccepts Accepts();
  void SetState(TServiceState state);

  void ServiceStop(bool wait);
  void ServiceStart(bool wait);
  void ServicePause(bool wait);
  void ServiceContinue(bool wait);
  // Waits until the service is in `state`; bounded (see TServiceManager).
  void WaitFor(TServiceState state);

  bool OwnProcess();
  bool Interactive();
  TServiceStartup StartType();
  void SetStartType(TServiceStartup start_type);
  const std::string& BinaryPath();
  const std::string& UserName();

  int DependentCount();
  TServiceInfo& GetDependent(int index);

 private:
  void QueryStatus();
  void QueryConfig();
  void SearchDependents();
  IServiceControl& Control();

  TServiceManager& manager_;
  int index_;
  ServiceEntry entry_;
  bool config_queried_ = false;
  ServiceConfig config_;
  bool dependents_searched_ = false;
  std::vector<TServiceInfo*> dependents_;
};

class TServiceManager {
 public:
  explicit TServiceManager(ServiceControlFactory factory = SystemdServiceControlFactory());
  ~TServiceManager();
  TServiceManager(const TServiceManager&) = delete;
  TServiceManager& operator=(const TServiceManager&) = delete;

  bool Active() const { return control_ != nullptr; }
  void SetActive(bool active);
  const std::string& MachineName() const { return machine_name_; }
  void SetMachineName(const std::string& name);
  bool AllowLocking() const { return allow_locking_; }
  void SetAllowLocking(bool allow);

  void RebuildServicesList();
  int ServiceCount() const { return static_cast<int>(services_.size()); }
  TServiceInfo& GetService(int index);
  TServiceInfo& GetServiceByName(const std::string& name);
  [[noreturn]] void DeleteService(int index);

  // A state change is awaited in periods of the service's wait hint (this period
  // when it gives none); without progress of its check point from the 20th period
  // on, and in any case after the state wait limit, the wait ends with an error.
  std::chrono::milliseconds DefaultWaitPeriod{5000};
  std::chrono::milliseconds StateWaitLimit{120000};

 private:
  friend class TServiceInfo;
  void LockDatabase();
  void UnlockDatabase();
  IServiceControl& Control();

  ServiceControlFactory factory_;
  std::unique_ptr<IServiceControl> control_;
  std::string machine_name_;
  bool allow_locking_ = false;
  bool locked_ = false;
  std::vector<std::unique_ptr<TServiceInfo>> services_;
};

}  // namespace pv
