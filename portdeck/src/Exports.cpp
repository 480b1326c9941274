// The exported C functions: each checks that the module exists, calls the
// module's method of the same name and turns a failure into its result value
// plus the thread's last-error text.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "PortdeckMainModule.h"
#include "pv/TaskWorker.h"
#include "portdeck.h"

using pv::portdeck::TPortdeckMainModule;

namespace {

std::atomic<TPortdeckMainModule*> g_module{nullptr};

// Made when the library is loaded, freed (joining every thread) when it is
// unloaded. Static objects go in the reverse order of their making, and this one
// is made before the Foundation's, so the threads handed over while the module
// goes are joined here: nothing else would join them before the code is unmapped.
struct ModuleLifetime {
  ModuleLifetime() {
    // OpenSSL tears its per-thread state down at exit; initialised first, it
    // does so after this object's end has joined the threads that use it.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    try {
      g_module = new TPortdeckMainModule();
    } catch (...) {
      // Without its module every export answers with its "missing" value.
    }
  }
  ~ModuleLifetime() {
    TPortdeckMainModule* module = g_module.exchange(nullptr);
    try {
      delete module;
    } catch (...) {
    }
    pv::JoinAdoptedThreads();
  }
} g_lifetime;

// A plain buffer: a thread_local with a destructor would pin the library in
// memory until every thread that ever failed a call has ended.
thread_local char t_last_error[2048];

void SetLastError(const char* text) {
  std::strncpy(t_last_error, text, sizeof t_last_error - 1);
  t_last_error[sizeof t_last_error - 1] = '\0';
}

std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

char* Duplicate(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) {
    SetLastError("out of memory");
    return nullptr;
  }
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

template <typename F>
bool CallBoolean(F&& call) {
  TPortdeckMainModule* module = g_module.load();
  if (!module) return false;
  SetLastError("");
  try {
    return call(*module);
  } catch (const std::exception& e) {
    SetLastError(e.what());
  } catch (...) {
    SetLastError("unknown failure");
  }
  return false;
}

template <typename F>
char* CallText(const char* missing, F&& call) {
  TPortdeckMainModule* module = g_module.load();
  if (!module) return Duplicate(missing);
  SetLastError("");
  try {
    return Duplicate(call(*module));
  } catch (const std::exception& e) {
    SetLastError(e.what());
  } catch (...) {
    SetLastError("unknown failure");
  }
  return nullptr;
}

}  // namespace

extern "C" {

PORTDECK_API bool SearchHost(const char* arg_json, PortdeckTextFn callback, void* context) {
  return CallBoolean([&](TPortdeckMainModule& m) {
    m.SearchHost(Text(arg_json), callback, context);
    return true;
  });
}

PORTDECK_API char* SearchHostExt(const char* arg_json) {
  return CallText("", [&](TPortdeckMainModule& m) { return m.SearchHost(Text(arg_json)); });
}

PORTDECK_API bool ConnectHost(const char* arg_json) {
  return CallBoolean([&](TPortdeckMainModule& m) {
    std::string arg = Text(arg_json);  // may hold the password
    const bool connected = m.ConnectHost(arg);
    pv::portdeck::Wipe(arg);
    if (connected) return true;
    SetLastError(m.LastFailure().c_str());
    return false;
  });
}

PORTDECK_API bool DisconnectHost(const char* arg_json) {
  return CallBoolean([&](TPortdeckMainModule& m) {
    if (m.DisconnectHost(Text(arg_json))) return true;
    SetLastError(m.LastFailure().c_str());
    return false;
  });
}

PORTDECK_API bool CreateBridge(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.CreateBridge(Text(json)); });
}
PORTDECK_API bool DeleteBridge(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.DeleteBridge(Text(json)); });
}
PORTDECK_API char* GetLogs(const char* json) {
  return CallText("[]", [&](TPortdeckMainModule& m) { return m.GetLogs(Text(json)); });
}
PORTDECK_API bool DeleteLogs(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.DeleteLogs(Text(json)); });
}
PORTDECK_API char* GetDeviceList(const char* json) {
  return CallText("", [&](TPortdeckMainModule& m) { return m.GetDeviceList(Text(json)); });
}
PORTDECK_API char* GetRealPortList(const char* json) {
  return CallText("", [&](TPortdeckMainModule& m) { return m.GetRealPortList(Text(json)); });
}
PORTDECK_API char* GetVirtualPortList(const char* json) {
  return CallText("", [&](TPortdeckMainModule& m) { return m.GetVirtualPortList(Text(json)); });
}
PORTDECK_API bool CreateDevice(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.CreateDevice(Text(json)); });
}
PORTDECK_API bool DeleteDevice(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.DeleteDevice(Text(json)); });
}
PORTDECK_API bool StartBridgeMonitoring(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.StartBridgeMonitoring(Text(json)); });
}
PORTDECK_API bool StopBridgeMonitoring(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.StopBridgeMonitoring(Text(json)); });
}
PORTDECK_API char* GetAllPortList(void) {
  return CallText("", [&](TPortdeckMainModule& m) { return m.GetAllPortList(); });
}
PORTDECK_API char* GetBridgeServiceProperties(const char* json) {
  return CallText("", [&](TPortdeckMainModule& m) { return m.GetBridgeServiceProperties(Text(json)); });
}
PORTDECK_API bool SetBridgeServiceProperties(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.SetBridgeServiceProperties(Text(json)); });
}
PORTDECK_API char* GetHostIPs(const char* json) {
  return CallText("", [&](TPortdeckMainModule& m) { return m.GetHostIPs(Text(json)); });
}
PORTDECK_API bool RestoreFactorySettings(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.RestoreFactorySettings(Text(json)); });
}

PORTDECK_API void RegMonitorEvent(PortdeckRecordFn function, void* context) {
  if (TPortdeckMainModule* module = g_module.load()) module->RegMonitorEvent(function, context);
}
PORTDECK_API void RegTrapEvent(PortdeckRecordFn function, void* context) {
  if (TPortdeckMainModule* module = g_module.load()) module->RegTrapEvent(function, context);
}

PORTDECK_API bool SearchBridgeDevices(const char* json, PortdeckTextFn callback, void* context) {
  return CallBoolean([&](TPortdeckMainModule& m) {
    m.SearchBridgeDevices(Text(json), callback, context);
    return true;
  });
}

PORTDECK_API bool RestartService(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.RestartService(Text(json)); });
}
PORTDECK_API bool LocalServiceChecking(const char* json) {
  return CallBoolean([&](TPortdeckMainModule& m) { return m.LocalServiceChecking(Text(json)); });
}

PORTDECK_API void PortdeckFree(void* memory) { std::free(memory); }

PORTDECK_API const char* PortdeckLastError(void) { return t_last_error; }

}  // extern "C"
