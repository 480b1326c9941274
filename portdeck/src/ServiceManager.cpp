/*
 * Keeps the list of one machine's services and moves them between stopped, running and paused.
 * Activating the manager opens an IServiceControl through the factory and fills the list; each
 * TServiceInfo then reaches the operating system through its manager. Status, configuration and
 * dependents are cached per service, and Live makes the getters fetch status and configuration
 * afresh. Rebuilding the list or deactivating destroys the TServiceInfo objects, so references
 * handed out earlier must not be used afterwards. Machine name and locking permission have to be
 * set before activation.
 */
#include "ServiceManager.h"

#include <strings.h>

#include <algorithm>

namespace pv {

// ---------------------------------------------------------------- TServiceInfo

TServiceInfo::TServiceInfo(TServiceManager& manager, int index, ServiceEntry entry)
    : manager_(manager), index_(index), entry_(std::move(entry)) {}

IServiceControl& TServiceInfo::Control() { return manager_.Control(); }

void TServiceInfo::QueryStatus() { entry_.status = Control().QueryStatus(entry_.name); }

TServiceState TServiceInfo::State() {
  if (Live) QueryStatus();
  return entry_.status.state;
}

TServiceAccepts TServiceInfo::Accepts() {
  if (Live) QueryStatus();
  return entry_.status.accepts & (saStop | saPauseContinue | saShutdown);
}

// Polls in periods, and takes the wait hint and check point anew at the start of each one, because
// a pending service may revise them. The state wait limit counts from the call, not from the last
// progress, and cuts the final period short.
void TServiceInfo::WaitFor(TServiceState state) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  QueryStatus();
  for (int periods = 1; entry_.status.state != state; ++periods) {
    const uint32_t check_point = entry_.status.check_point;
    const auto period = entry_.status.wait_hint_ms ? std::chrono::milliseconds(entry_.status.wait_hint_ms)
                                                   : manager_.DefaultWaitPeriod;
    const auto limit_end = start + manager_.StateWaitLimit;
    const auto now = Clock::now();
    if (now >= limit_end) throw ServiceError("Service did not react within timeframe given");
    const auto period_end = std::min(now + period, limit_end);
    // A change notice may come early; the period still counts as a whole one.
    while (entry_.status.state != state && Clock::now() < period_end) {
      Control().WaitForChange(entry_.name,
                              std::chrono::duration_cast<std::chrono::milliseconds>(period_end - Clock::now()));
      QueryStatus();
    }
    if (entry_.status.state == state) return;
    // Compares with the check point noted when this period began. With no hint, a fixed check
    // point and the default settings, 20 periods of 5 s end the wait after about 100 s; with a
    // hint of 10 s the 120 s limit comes first, after 12 periods.
    if (periods >= 20 && entry_.status.check_point == check_point)
      throw ServiceError("Service did not react within timeframe given");
  }
}

// The accept bits are the cached ones unless Live is set. Without `wait` nothing refreshes the
// cache, so a State() call without Live still gives the old state.
void TServiceInfo::ServiceStop(bool wait) {
  if (!(Accepts() & saStop)) throw ServiceError("Service cannot be Stopped");
  Control().Control(entry_.name, ServiceControlCode::kStop);
  if (wait) WaitFor(TServiceState::ssStopped);
}

void TServiceInfo::ServiceStart(bool wait) {
  Control().Start(entry_.name);
  if (wait) WaitFor(TServiceState::ssRunning);
}

void TServiceInfo::ServicePause(bool wait) {
  if (!(Accepts() & saPauseContinue)) throw ServiceError("Service cannot be paused");
  Control().Control(entry_.name, ServiceControlCode::kPause);
  if (wait) WaitFor(TServiceState::ssPaused);
}

void TServiceInfo::ServiceContinue(bool wait) {
  if (!(Accepts() & saPauseContinue)) throw ServiceError("Service cannot be continued");
  Control().Control(entry_.name, ServiceControlCode::kContinue);
  if (wait) WaitFor(TServiceState::ssRunning);
}

// Lets a pending transition finish first, so that the choice below starts from stopped, running or
// paused. Asking for the state already reached does nothing.
void TServiceInfo::SetState(TServiceState state) {
  if (!Live) QueryStatus();
  switch (entry_.status.state) {
    case TServiceState::ssStartPending:
    case TServiceState::ssContinuePending:
      WaitFor(TServiceState::ssRunning);
      break;
    case TServiceState::ssStopPending:
      WaitFor(TServiceState::ssStopped);
      break;
    case TServiceState::ssPausePending:
      WaitFor(TServiceState::ssPaused);
      break;
    default:
      break;
  }
  const TServiceState now = entry_.status.state;
  switch (state) {
    case TServiceState::ssStopped:
      if (now != TServiceState::ssStopped) ServiceStop(true);
      break;
    case TServiceState::ssRunning:
      if (now == TServiceState::ssStopped) ServiceStart(true);
      else if (now == TServiceState::ssPaused) ServiceContinue(true);
      break;
    case TServiceState::ssPaused:
      if (now == TServiceState::ssStopped) {
        ServiceStart(true);
        // A stopped service gets to paused only by way of running. If the pause fails, the service
        // is stopped again rather than left running, and the pause's error is passed on unless the
        // stop throws its own.
        try {
          ServicePause(true);
        } catch (...) {
          ServiceStop(true);
          throw;
        }
      } else if (now == TServiceState::ssRunning) {
        ServicePause(true);
      }
      break;
    default:
      throw ServiceError("Cannot set a transitional state in TServiceInfo.");
  }
}

void TServiceInfo::QueryConfig() {
  config_ = Control().QueryConfig(entry_.name);
  // Set only after the query has returned, so the next getter repeats a failed one.
  config_queried_ = true;
}

bool TServiceInfo::OwnProcess() {
  if (Live || !config_queried_) QueryConfig();
  return config_.own_process;
}

bool TServiceInfo::Interactive() {
  if (Live || !config_queried_) QueryConfig();
  return config_.interactive;
}

TServiceStartup TServiceInfo::StartType() {
  if (Live || !config_queried_) QueryConfig();
  return config_.start_type;
}

// The reference points into the cached configuration; a later query can change the string behind
// it.
const std::string& TServiceInfo::BinaryPath() {
  if (Live || !config_queried_) QueryConfig();
  return config_.binary_path;
}

const std::string& TServiceInfo::UserName() {
  if (Live || !config_queried_) QueryConfig();
  return config_.user_name;
}

// Compares with a fresh configuration, not the cached one. An equal start type returns before the
// lock is taken; a real change throws in LockDatabase unless locking was allowed before
// activation.
void TServiceInfo::SetStartType(TServiceStartup start_type) {
  QueryConfig();
  if (config_.start_type == start_type) return;
  manager_.LockDatabase();
  try {
    Control().ChangeStartType(entry_.name, start_type);
    config_.start_type = start_type;
  } catch (...) {
    manager_.UnlockDatabase();
    throw;
  }
  manager_.UnlockDatabase();
}

// Runs once per object, whatever Live says. The names are resolved into a local list first, so a
// name the manager doesn't know throws and leaves the search to be repeated. The pointers stay
// valid because the manager drops its services all together.
void TServiceInfo::SearchDependents() {
  if (dependents_searched_) return;
  const std::vector<std::string> names = Control().EnumDependents(entry_.name);
  std::vector<TServiceInfo*> found;
  for (const std::string& name : names) found.push_back(&manager_.GetServiceByName(name));
  dependents_ = std::move(found);
  dependents_searched_ = true;
}

int TServiceInfo::DependentCount() {
  SearchDependents();
  return static_cast<int>(dependents_.size());
}

TServiceInfo& TServiceInfo::GetDependent(int index) {
  SearchDependents();
  if (index < 0 || index >= static_cast<int>(dependents_.size())) throw ServiceError("Index out of bounds");
  return *dependents_[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------- TServiceManager

TServiceManager::TServiceManager(ServiceControlFactory factory) : factory_(std::move(factory)) {}

TServiceManager::~TServiceManager() {
  try {
    SetActive(false);
  } catch (...) {
  }
}

IServiceControl& TServiceManager::Control() {
  if (!control_) throw ServiceError("The service manager is not active");
  return *control_;
}

void TServiceManager::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    control_ = factory_(machine_name_);
    if (!control_) throw ServiceError("The service manager cannot be opened");
    RebuildServicesList();
    return;
  }
  // The services go first because they use the control, and the unlock has to come before the
  // reset because it still needs the control.
  services_.clear();
  if (locked_) UnlockDatabase();
  control_.reset();
}

void TServiceManager::SetMachineName(const std::string& name) {
  if (Active()) throw ServiceError("Cannot change machine name while active");
  machine_name_ = name;
}

void TServiceManager::SetAllowLocking(bool allow) {
  if (Active()) throw ServiceError("Cannot change allow locking while active");
  allow_locking_ = allow;
}

// An index is the position in this list, so it may mean another service after a rebuild.
void TServiceManager::RebuildServicesList() {
  if (!Active()) throw ServiceError("BuildServicesList only works when active");
  services_.clear();
  std::vector<ServiceEntry> entries = control_->EnumServices();
  int index = 0;
  for (ServiceEntry& entry : entries)
    services_.push_back(std::make_unique<TServiceInfo>(*this, index++, std::move(entry)));
}

TServiceInfo& TServiceManager::GetService(int index) {
  if (index < 0 || index >= ServiceCount()) throw ServiceError("Index out of bounds");
  return *services_[static_cast<size_t>(index)];
}

TServiceInfo& TServiceManager::GetServiceByName(const std::string& name) {
  for (auto& service : services_)
    if (strcasecmp(service->ServiceName().c_str(), name.c_str()) == 0) return *service;
  throw ServiceError("Service not found");
}

void TServiceManager::DeleteService(int) { throw ServiceError("Not implemented"); }

void TServiceManager::LockDatabase() {
  if (!allow_locking_) throw ServiceError("Locking of the service manager not allowed!");
  Control().LockDatabase();
  locked_ = true;
}

void TServiceManager::UnlockDatabase() {
  if (!locked_) return;
  // Cleared before the call, so an unlock that throws is not tried a second time.
  locked_ = false;
  Control().UnlockDatabase();
}

}  // namespace pv
