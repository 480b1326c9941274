// The socket library as the bridge uses it: one interface over the C functions
// of libportlink, so that tests can put a fake in its place.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "portlink.h"
#include "pv/SVCInterfaces.h"

namespace pv {

class IPortlink {
 public:
  virtual ~IPortlink() = default;
  // `proc` runs on this thread before OpenExt returns (callback registration).
  virtual bool OpenExt(const std::string& json, PortlinkProc proc) = 0;
  virtual bool Close(const std::string& json) = 0;
  virtual bool Trigger(const std::string& json) = 0;
  virtual TBytes ReadBytes(const std::string& unique_id) = 0;
  virtual bool WriteBytes(const std::string& unique_id, std::span<const uint8_t> bytes) = 0;
  virtual bool WriteCommand(const std::string& unique_id, std::span<const uint8_t> bytes) = 0;
  virtual bool Connected(const std::string& unique_id) = 0;
  virtual void RegReadEvent(const std::string& unique_id, PortlinkReceiveEvent event) = 0;
  virtual void RegMonitorEvent(const std::string& unique_id, PortlinkMonitorEvent event) = 0;
  virtual void RegTrapEvent(const std::string& unique_id, PortlinkTrapEvent event) = 0;
  virtual void RegLogEvent(const std::string& unique_id, PortlinkLogEvent event) = 0;
  virtual void RegConnectedEvent(const std::string& unique_id, PortlinkSocketEvent event) = 0;
  virtual void RegDisconnectedEvent(const std::string& unique_id, PortlinkSocketEvent event) = 0;
  // The library's last failure text on this thread.
  virtual std::string LastError() = 0;
};

// The real binding: calls the exported functions of libportlink.so.
std::shared_ptr<IPortlink> MakePortlinkLibrary();

}  // namespace pv
