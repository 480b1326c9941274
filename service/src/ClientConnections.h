// The table of authenticated management connections with their properties, and
// the rule for the last client application: when none is left, monitoring is
// switched off on every port and, after a short delay, the connections still
// left from that moment are closed.
//
// The delayed close never closes a connection that was recorded after it was
// scheduled, never schedules another close when its own closes come back as
// disconnects, and is cancelled by Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "pv/JSONFunc.h"
#include "pv/TaskWorker.h"

namespace pv {

// A connection as the table sees it.
class IClientChannel {
 public:
  virtual ~IClientChannel() = default;
  // Ends the connection; its disconnect follows on its own thread.
  virtual void CloseChannel() = 0;
};

class ClientConnections {
 public:
  struct Hooks {
    // Switches monitoring off on every port; called with no lock of the table held.
    std::function<void()> stop_all_monitoring;
    std::chrono::milliseconds close_delay{100};
  };

  explicit ClientConnections(Hooks hooks);
  ~ClientConnections();  // Stop
  ClientConnections(const ClientConnections&) = delete;
  ClientConnections& operator=(const ClientConnections&) = delete;

  // Records a connection (once it has authenticated).
  void Connect(const std::shared_ptr<IClientChannel>& channel);
  // Keeps the connection's properties; false when it has some already or is not recorded.
  bool SetProperties(const IClientChannel* channel, const Json& properties);
  // Forgets the connection and applies the rule for the last client application.
  void Disconnect(const IClientChannel* channel);

  // Some recorded connection has a non-empty "AppName".
  bool HasClientApp() const;
  size_t Count() const;
  // Cancels a pending close and schedules none afterwards, until Resume.
  void Stop();
  void Resume();

 private:
  struct Entry {
    std::weak_ptr<IClientChannel> channel;
    uint64_t seq;
    std::optional<Json> properties;
  };
  bool HasClientAppLocked() const;
  WorkerStep CloseStep();

  Hooks hooks_;
  mutable std::mutex mutex_;  // the connection lock
  std::map<const IClientChannel*, Entry> entries_;
  uint64_t next_seq_ = 1;
  bool close_pending_ = false;
  SteadyClock::time_point close_at_{};
  uint64_t close_cutoff_ = 0;  // connections up to this sequence number may be closed
  bool stopped_ = false;
  TaskWorker closer_;  // last: stops before the table goes
};

}  // namespace pv
