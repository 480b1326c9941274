// The device command library's one module: settings, the listener opened by the
// running jobs, the sending of requests and the device operations (search, set
// name, set IP, restore factory settings). Network and time come in through
// interfaces, so the operations run against a fake network and clock in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Clock.h"
#include "CmdTypesUtils.h"
#include "Job.h"
#include "ReplyHub.h"
#include "UdpTransport.h"
#include "pv/JSONFunc.h"

namespace pv::scout {

struct ModuleEnv {
  std::unique_ptr<IUdpTransport> transport;
  std::shared_ptr<IClock> clock;
  // The machine's local IPv4 addresses (read once, on first use).
  std::function<std::vector<std::string>()> localIPs;
  // "AutoClose" of the settings file, read whenever the last job ends.
  std::function<bool()> autoClose;
};

using Bytes = std::span<const uint8_t>;

class TUDPDataModule {
 public:
  static constexpr uint16_t kDefaultListenerPort = 65534;
  static constexpr uint16_t kDefaultDevicePort = 65533;
  static constexpr int kSearchSendEveryMs = 800;
  static constexpr int kSearchLastSendMs = 2400;
  static constexpr int kSearchWaitMs = 6000;
  static constexpr int kPollMs = 100;
  static constexpr int kSetWaitMs = 5000;
  static constexpr int kRestoreWaitMs = 8000;

  explicit TUDPDataModule(ModuleEnv env);
  ~TUDPDataModule();
  TUDPDataModule(const TUDPDataModule&) = delete;
  TUDPDataModule& operator=(const TUDPDataModule&) = delete;

  // Applies initialisation settings; returns "" or why they were refused (then
  // nothing has changed).
  std::string InitScoutcmd(const Json& arg);

  // Sends one request: unicast to `ip`, or, when it is empty or 255.255.255.255,
  // broadcast once per binding (once through the listener without bindings).
  // Returns "" or the failure.
  std::string SendBuffer(Bytes ip, Bytes data);

  // Called with every reported search reply, and with an all-zero record as a
  // progress tick when progress is on.
  using RecordCallback = std::function<void(const TCustomData0x1004&)>;
  // Runs one search; returns the failure text, nullopt on success.
  std::optional<std::string> SearchDevices(Bytes deviceType, Bytes ip, bool progress,
                                           const RecordCallback& callback);
  // Each returns true when the device with the MAC address confirmed; otherwise
  // false with `message` set.
  bool SetDeviceName(Bytes deviceType, Bytes ip, Bytes mac, Bytes name, Bytes serialNumber,
                     std::string& message);
  bool SetDeviceIP(Bytes deviceType, Bytes ip, Bytes mac, Bytes newIP, Bytes subnetMask, Bytes gateway,
                   std::string& message);
  bool RestoreFactorySettings(Bytes deviceType, Bytes ip, Bytes mac, std::string& message);

  // State, for the host's diagnostics and for tests.
  Json Arg() const;
  std::vector<Binding> Bindings() const;
  uint16_t DefaultPort() const;
  uint16_t DevicePort() const;
  std::string DeviceNameCharset() const;
  bool ListenerOpen() const;
  int JobCount() const { return job_.Count(); }
  ReplyHub& Hub() { return hub_; }

 private:
  struct Config {
    uint16_t defaultPort = kDefaultListenerPort;
    uint16_t devicePort = kDefaultDevicePort;
    std::vector<Binding> bindings;
    std::optional<Json> arg;
    std::string charset;
  };
  class JobScope;

  Config Snapshot() const;
  const std::vector<std::string>& LocalIPs();
  std::string OpenListener();
  void LastJobFinished();
  std::string NewJobId();
  // Sends to `ip` (or by broadcast), then by broadcast; "" when at least one got out.
  std::string SendDirectAndBroadcast(Bytes ip, Bytes data);
  // Polls `subscription` every kPollMs until `decide` gives an answer or `waitMs`
  // has run out; nullopt on time-out.
  std::optional<bool> WaitForReply(ReplyHub::Subscription& subscription, int waitMs,
                                   const std::function<std::optional<bool>(const Reply&)>& decide);

  ModuleEnv env_;
  mutable std::mutex config_mutex_;
  Config config_;
  std::once_flag local_ips_once_;
  std::vector<std::string> local_ips_;
  ReplyHub hub_;
  TJob job_;
};

}  // namespace pv::scout
