// The library loaded with dlopen, its exports looked up by name: for tests of
// unloading, which must not link it.
#pragma once

#include <dlfcn.h>

#include <string>

#include "portlink.h"

namespace pv::test {

struct PortlinkLibrary {
  void* handle = nullptr;
  bool (*open)(const char*) = nullptr;
  bool (*open_ext)(const char*, PortlinkProc) = nullptr;
  bool (*close)(const char*) = nullptr;
  bool (*trigger)(const char*) = nullptr;
  void (*reg_read)(const char*, PortlinkReceiveEvent) = nullptr;
  void (*reg_monitor)(const char*, PortlinkMonitorEvent) = nullptr;

  // False with dlerror() telling why.
  bool Load() {
    handle = dlopen(PORTLINK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    open = reinterpret_cast<decltype(open)>(dlsym(handle, "Open"));
    open_ext = reinterpret_cast<decltype(open_ext)>(dlsym(handle, "OpenExt"));
    close = reinterpret_cast<decltype(close)>(dlsym(handle, "Close"));
    trigger = reinterpret_cast<decltype(trigger)>(dlsym(handle, "Trigger"));
    reg_read = reinterpret_cast<decltype(reg_read)>(dlsym(handle, "RegReadEvent"));
    reg_monitor = reinterpret_cast<decltype(reg_monitor)>(dlsym(handle, "RegMonitorEvent"));
    return open && open_ext && close && trigger && reg_read && reg_monitor;
  }
  // dlclose; true when the library is gone from the process.
  bool Unload() {
    if (dlclose(handle) != 0) return false;
    handle = nullptr;
    return dlopen(PORTLINK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr;
  }
};

// A connection's JSON as the service writes it.
inline std::string ConnectionText(const std::string& id, const std::string& host, int port,
                                  int connect_timeout_ms = 2000, const std::string& bound_ip = "") {
  return "{\"UniqueID\":\"" + id + "\",\"WorkMode\":\"TCPClient\",\"RealCom\":\"False\",\"IP\":\"" + host +
         "\",\"Port\":\"" + std::to_string(port) + "\",\"BoundIP\":\"" + bound_ip + "\",\"ConnectTimeout\":\"" +
         std::to_string(connect_timeout_ms) + "\"}";
}

inline std::string FreeText(const std::string& id) { return "{\"UniqueID\":\"" + id + "\",\"CloseType\":\"Free\"}"; }

}  // namespace pv::test
