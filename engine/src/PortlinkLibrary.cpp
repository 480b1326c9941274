// The real socket library: every call goes to an exported function of libportlink.
#include "pv/Portlink.h"

namespace pv {
namespace {

// Keeps no state of its own: connections are told apart by the id in each call, so several of
// these objects would reach the same ones. The leading :: is needed throughout, because inside the
// class the plain name would find the method itself instead of the library's function.
class PortlinkLibrary final : public IPortlink {
 public:
  bool OpenExt(const std::string& json, PortlinkProc proc) override { return ::OpenExt(json.c_str(), proc); }
  bool Close(const std::string& json) override { return ::Close(json.c_str()); }
  bool Trigger(const std::string& json) override { return ::Trigger(json.c_str()); }
  // The library hands out a buffer of its own, which is copied into the result and then given back
  // through PortlinkFree, not delete or free.
  TBytes ReadBytes(const std::string& unique_id) override {
    // Preset, so a call that leaves both untouched yields an empty result.
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ::ReadBytes(unique_id.c_str(), &bytes, &length);
    TBytes result;
    if (bytes && length) result.assign(bytes, bytes + length);
    ::PortlinkFree(bytes);
    return result;
  }
  bool WriteBytes(const std::string& unique_id, std::span<const uint8_t> bytes) override {
    return ::WriteBytes(unique_id.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  bool WriteCommand(const std::string& unique_id, std::span<const uint8_t> bytes) override {
    return ::WriteCommand(unique_id.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  bool Connected(const std::string& unique_id) override { return ::Connected(unique_id.c_str()); }
  void RegReadEvent(const std::string& id, PortlinkReceiveEvent e) override { ::RegReadEvent(id.c_str(), e); }
  void RegMonitorEvent(const std::string& id, PortlinkMonitorEvent e) override { ::RegMonitorEvent(id.c_str(), e); }
  void RegTrapEvent(const std::string& id, PortlinkTrapEvent e) override { ::RegTrapEvent(id.c_str(), e); }
  void RegLogEvent(const std::string& id, PortlinkLogEvent e) override { ::RegLogEvent(id.c_str(), e); }
  void RegConnectedEvent(const std::string& id, PortlinkSocketEvent e) override {
    ::RegConnectedEvent(id.c_str(), e);
  }
  void RegDisconnectedEvent(const std::string& id, PortlinkSocketEvent e) override {
    ::RegDisconnectedEvent(id.c_str(), e);
  }
  std::string LastError() override {
    const char* text = ::PortlinkLastError();
    // Building a std::string from a null pointer is undefined, so no text becomes "".
    return text ? text : "";
  }
};

}  // namespace

// Each call makes a new object, freed with its last shared_ptr.
std::shared_ptr<IPortlink> MakePortlinkLibrary() { return std::make_shared<PortlinkLibrary>(); }

}  // namespace pv
