// The service module: owns the two databases, the record workers, the live
// bridges and the management protocol's parts; re-creates the saved bridges at
// start, applies the service properties, and stops in an order that loses no
// record and touches nothing freed.
//
// A change of a bridge or of the properties takes effect whole or not at all.
// What is stored is written first, so that a refused write (a full disk)
// changes nothing; then the running state follows. When that fails, the stored
// row or properties are written back as they were, the bridge that ran is made
// again from the configuration it was made from, and the caller gets the
// reason. A stored, enabled bridge that is not live (it could not be made at
// the start, or again) is retried every `bridge_retry` until it is live, is
// changed or is deleted.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "EventLog.h"
#include "IBridgeService.h"
#include "LocalTime.h"
#include "BridgeRetry.h"
#include "RecordWorkers.h"
#include "ServiceBridge.h"
#include "ServiceStorage.h"
#include "pv/TaskWorker.h"

namespace pv {

class Database;

inline constexpr const char* kServiceName = "BridgeService";
inline constexpr const char* kServiceDisplayName = "Bridge Services";
inline constexpr int kDefaultServicePort = 40808;

// The machine as the service sees it. The executable fills it with the real
// parts (MakeSystemHost); tests replace what they need.
struct ServiceHost {
  std::filesystem::path data_folder;           // the databases live here
  IEventLog* event_log = nullptr;              // required
  BridgeFactory make_bridge;                   // required for enabled bridges
  ServiceComponents components;                // the management protocol's parts
  std::function<bool(int port)> is_port_in_use;
  std::function<std::string()> local_ip;
  std::function<void(const std::string& json)> init_scoutcmd;  // throws the library's refusal
  std::function<void(const std::string& json)> init_portlink;
  std::function<std::vector<std::string>()> machine_ports;  // every serial port, virtual ones included
  std::function<std::vector<std::string>()> virtual_ports;  // the service's own virtual ports
  // Removes the virtual port of `name` that no live bridge holds (kept when its
  // bridge was disabled); false when it cannot. May be empty.
  std::function<bool(const std::string& name)> remove_kept_port;
  std::function<WallClock::time_point()> now;
  std::chrono::milliseconds replace_wait{300};  // between freeing and re-creating a bridge
  std::chrono::milliseconds bridge_retry{5000};  // between tries of stored bridges that are not live
};

class TBridgeService final : public IBridgeService {
 public:
  explicit TBridgeService(ServiceHost host);
  // Stops the protocol's server, frees the bridges, drains the record workers,
  // then frees the protocol.
  ~TBridgeService() override;
  TBridgeService(const TBridgeService&) = delete;
  TBridgeService& operator=(const TBridgeService&) = delete;

  // Re-creates the saved bridges (those that fail both passes are retried
  // later), applies the properties, starts the discovery responder. Throws
  // when a step other than a bridge's creation fails.
  void Start();
  // Stops in order; never throws (failures go to the event log). From its
  // first step on, property changes are refused and nothing starts the
  // server again.
  void Stop();

  // IBridgeService
  bool CreateBridge(const Json& arg, bool save) override;
  bool DeleteBridge(const Json& arg) override;
  Json GetDeviceList(const Json& arg) override;
  Json GetRealPortList(const Json& arg) override;
  Json GetVirtualPortList(const Json& arg) override;
  bool CreateDevice(Json& arg) override;
  bool DeleteDevice(const Json& arg) override;
  Json GetAllPortList() override;
  bool StartBridgeMonitoring(const Json& arg) override;
  bool StopBridgeMonitoring(const Json& arg) override;
  std::string GetServiceName() const override { return kServiceName; }
  Json GetBridgeServiceProperties(const Json& arg) override;
  bool SetBridgeServiceProperties(const Json& arg) override;
  std::unique_ptr<protocol::TextSource> GetLogs(const Json& arg) override;
  bool DeleteLogs(const Json& arg) override;
  void StopAllBridgeMonitoring() override;

  // The start's apply: a "Scoutcmd" block that the device command library
  // refuses is reported and leaves the library as it was.
  void ApplyServiceProperties(const Json& properties);

  // The port event handlers: a monitoring record per line event while the
  // bridge's monitoring is on.
  void BridgeOnOpenClose(IServiceBridge& sender, bool opened);
  void BridgeOnBaudRate(IServiceBridge& sender, int32_t baudrate);
  void BridgeOnBreak(IServiceBridge& sender, bool brk);
  void BridgeOnDTR(IServiceBridge& sender, bool dtr);
  void BridgeOnHandflow(IServiceBridge& sender, int32_t control_hand_shake, int32_t flow_replace, int32_t xon_limit,
                        int32_t xoff_limit);
  void BridgeOnLineControl(IServiceBridge& sender, int32_t stop_bits, int32_t parity, int32_t word_length);
  void BridgeOnRING(IServiceBridge& sender, bool ring);
  void BridgeOnRTS(IServiceBridge& sender, bool rts);
  void BridgeOnSpecialChars(IServiceBridge& sender, int32_t eof_char, int32_t error_char, int32_t break_char,
                            int32_t event_char, int32_t xon_char, int32_t xoff_char);
  void BridgeOnTimeouts(IServiceBridge& sender, int32_t read_interval, int32_t read_total_multiplier,
                        int32_t read_total_constant, int32_t write_total_multiplier, int32_t write_total_constant);

  // The record entries (AddLog, AddMonitoring, BridgeOnMonitor/Trap/Log, ...).
  RecordWorkers& Records() { return *records_; }
  // True while some live bridge has monitoring on.
  bool BridgeMonitoring() const { return bridge_monitoring_.load(); }
  bool EnabledServiceBrowser() const { return enabled_service_browser_.load(); }
  IManagementProtocol* Protocol() { return protocol_.get(); }
  Database& ConfigDatabase() { return *config_db_; }
  Database& LogDatabase() { return *log_db_; }
  const ServiceHost& Host() const { return host_; }

 private:
  struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  struct LiveBridge {
    std::unique_ptr<IServiceBridge> bridge;
    Json config;  // what it was made from, to make it again when a change fails
  };
  using BridgeMap = std::map<std::string, LiveBridge, NameLess>;

  // From here on property changes are refused and the server is not started again.
  void BeginStop();
  void StartServerOnce(const Json& properties);
  // The "Scoutcmd" object as the library gets it; throws for a wrong type.
  Json ScoutcmdSettings(const Json& properties) const;
  // The browser flag, the task settings and the socket library's settings.
  void ApplyRunningSettings(const Json& properties);

  // The rest of these hold the bridge lock.
  bool CreateBridgeLocked(const std::string& name, bool enable, const Json& arg, bool save);
  // Frees the live bridge of `name` (keeping its port) and makes the new one
  // from `config` when given; when either fails, the bridge that ran is made again.
  bool ReplaceBridgeLocked(const std::string& name, const Json* config);
  // Frees the live bridge of `name` with its port, or removes the port a
  // disabled bridge kept; when that fails, the bridge is made again.
  void RemoveBridgeLocked(const std::string& name);
  bool MakeBridgeLocked(const std::string& name, const Json& config);
  // A failure is logged and left to the retry.
  void MakeAgainLocked(const std::string& name, const Json& config);
  // Writes the row of `name` back as it was (none: deleted); a failure is logged.
  void RestoreRowLocked(const std::string& name, const std::optional<storage::BridgeRow>& row);
  // False when no live bridge has that name.
  bool FreeBridgeLocked(const std::string& name, bool keep_port);
  // One round of the retry; true while some stored, enabled bridge is not live.
  bool RetryStoredBridges();
  void RecomputeMonitoringLocked();
  void PortEvent(IServiceBridge& sender, const char* event, const std::function<std::string()>& message);
  void Log(EventType type, const std::string& text);
  WallClock::time_point Now() const;

  ServiceHost host_;
  std::unique_ptr<Database> config_db_;
  std::unique_ptr<Database> log_db_;
  std::unique_ptr<RecordWorkers> records_;
  std::unique_ptr<IDeviceStore> device_store_;
  std::unique_ptr<ILogStore> log_store_;
  // Bridges that were not free yet when they were deleted; destroyed here.
  std::unique_ptr<TaskQueue<std::unique_ptr<IServiceBridge>>> reaper_;
  std::unique_ptr<BridgeRetry> retry_;

  std::mutex bridge_mutex_;  // guards bridges_, retry_errors_ and the recomputing of bridge_monitoring_
  BridgeMap bridges_;
  std::map<std::string, std::string, NameLess> retry_errors_;  // the last failure logged per port
  std::atomic<bool> bridge_monitoring_{false};
  std::atomic<bool> enabled_service_browser_{true};
  std::mutex properties_mutex_;  // one SetBridgeServiceProperties at a time
  std::atomic<bool> stopping_{false};  // set once, under properties_mutex_, when the stop begins
  std::atomic<int> tried_port_{0};  // the port the server was last started on, or tried

  std::unique_ptr<IManagementProtocol> protocol_;
  std::atomic<IRecordPush*> push_{nullptr};  // what the record workers push to
};

}  // namespace pv
