// A scripted service control: services whose pending states last a given
// number of status queries, with or without progress of their check point.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ServiceManager.h"

namespace pv::portdeck::testing {

// Time is measured in status queries, not by a clock: Start and Control only begin a pending
// state, and QueryStatus moves it towards its target.
class FakeServiceControl : public IServiceControl {
 public:
  struct Service {
    ServiceEntry entry;
    TServiceState target = TServiceState::ssStopped;
    int queries_to_target = 0;   // status queries until a pending state ends; <0: never
    // When false, the check point stands still, as with a service that hangs.
    bool advance_check_point = true;
    // Copied when a change begins, so set it beforehand; 0 or less leaves the change pending for
    // good.
    int pending_queries = 3;     // how long each change stays pending
    int stops = 0;
    int starts = 0;
  };

  // Adding a name again replaces its entry but keeps its start and stop counts.
  void Add(const std::string& name, TServiceState state, TServiceAccepts accepts = saStop | saShutdown) {
    std::lock_guard lock(mutex_);
    Service& s = services_[name];
    s.entry = {name, name + " display", {state, accepts, 0, 0}};
    s.target = state;
  }
  // The reference is used without the lock, so change a service only while no other thread uses
  // the control.
  Service& Get(const std::string& name) { return services_.at(name); }

  std::vector<ServiceEntry> EnumServices() override {
    std::lock_guard lock(mutex_);
    std::vector<ServiceEntry> entries;
    for (auto& [name, s] : services_) entries.push_back(s.entry);
    return entries;
  }
  ServiceStatus QueryStatus(const std::string& name) override {
    std::lock_guard lock(mutex_);
    Service& s = Find(name);
    ++queries;
    if (s.entry.status.state != s.target) {
      if (s.advance_check_point) ++s.entry.status.check_point;
      // With pending_queries 3 and a check point of 0, the first two queries report pending with
      // check points 1 and 2, and the third reports the target state with 0.
      if (s.queries_to_target > 0 && --s.queries_to_target == 0) {
        s.entry.status.state = s.target;
        s.entry.status.check_point = 0;
      }
    }
    return s.entry.status;
  }
  void Start(const std::string& name) override {
    std::lock_guard lock(mutex_);
    Service& s = Find(name);
    // Counted whatever the current state, so a redundant start shows up in a test.
    ++s.starts;
    Begin(s, TServiceState::ssStartPending, TServiceState::ssRunning);
  }
  void Control(const std::string& name, ServiceControlCode code) override {
    std::lock_guard lock(mutex_);
    Service& s = Find(name);
    if (code != ServiceControlCode::kStop) throw ServiceError("not supported");
    ++s.stops;
    Begin(s, TServiceState::ssStopPending, TServiceState::ssStopped);
  }
  ServiceConfig QueryConfig(const std::string&) override { return {}; }
  void ChangeStartType(const std::string&, TServiceStartup) override {}
  std::vector<std::string> EnumDependents(const std::string&) override { return {}; }
  void LockDatabase() override {}
  void UnlockDatabase() override {}
  void WaitForChange(const std::string&, std::chrono::milliseconds limit) override {
    // Sleeps at most 1 ms whatever the limit, so polling code runs fast; the state itself advances
    // only by queries.
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(1)));
  }

  int queries = 0;

 private:
  // The caller must already hold mutex_, which cannot be locked twice.
  Service& Find(const std::string& name) {
    auto it = services_.find(name);
    if (it == services_.end()) throw ServiceError("no such service");
    return it->second;
  }
  void Begin(Service& s, TServiceState pending, TServiceState target) {
    s.entry.status.state = pending;
    s.target = target;
    s.queries_to_target = s.pending_queries;
  }
  std::mutex mutex_;
  std::map<std::string, Service> services_;
};

}  // namespace pv::portdeck::testing
