// The library's one module: the registry of connections by unique id, the
// library-wide settings and the running log.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BridgeConnection.h"
#include "portlink.h"

namespace pv::portlink {

class TPortlinkMainModule {
 public:
  static constexpr const char* kRunningLogName = "PortlinkRunningLog.txt";

  TPortlinkMainModule();
  // Frees every connection still registered and joins every thread the library
  // started, also those of connections freed from their own callbacks.
  ~TPortlinkMainModule();

  void InitPortlinkParams(const Json& arg);
  // Throws std::exception with the message of a failed call.
  bool OpenExt(const Json& arg, PortlinkProc proc);
  bool Close(const Json& arg);
  // The connection registered under the id, or none.
  std::shared_ptr<TBridgeConnection> Find(const std::string& unique_id) const;
  // Notes a write to an id that is not registered.
  void AddRunningLog(const std::string& line);
  std::vector<std::string> RunningLogLines() const;

 private:
  void WriteRunningLog(const std::vector<std::string>& lines) const;

  mutable std::mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<TBridgeConnection>> connections_;

  mutable std::mutex log_mutex_;
  std::vector<std::string> running_log_;
};

TPortlinkMainModule& Module();

}  // namespace pv::portlink
