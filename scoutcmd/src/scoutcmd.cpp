// The exported C functions of libscoutcmd: argument marshalling, the four search
// forms, messages and the thread's last error. No exception leaves this file.
#include "scoutcmd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceRecord.h"
#include "Messages.h"
#include "Settings.h"
#include "UDPDataModule.h"
#include "pv/Base.h"
#include "pv/Translate.h"

namespace pv::scout {
namespace {

// Carries C calls to one shared TUDPDataModule. The init, search and set exports run their bodies
// in Guard, which empties the calling thread's error text first and turns an escaping exception
// into a failure. A body checks its pointer and length pairs with ArraysValid, wraps them with
// Span and calls the module. Failures go through Fail, which stores the text for ScoutcmdLastError
// and, if the caller gave a place for it, a heap copy to be released with ScoutcmdFree. The error
// text is kept per thread, so it must be read on the thread that made the failing call.
thread_local std::string t_lastError;

// The library's one module, made on first use and freed when the library is unloaded.
TUDPDataModule& Module() {
  // The comma fixes the order: messages are registered before a language is loaded, and both
  // happen before the module below is built. Being a static, this runs once even when several
  // threads make the first call together; if it throws, the next call tries again.
  static const bool languageLoaded = (RegisterMessages(), TTranslate::LoadLanguage());
  (void)languageLoaded;
  // The addresses and the AutoClose setting are handed over as functions, so they are read when
  // the module asks for them and not while it is being built.
  static TUDPDataModule module(ModuleEnv{
      .transport = MakePosixUdpTransport(),
      .clock = std::make_shared<RealClock>(),
      .localIPs = [] { return GetLocalIPList(); },
      .autoClose = [] { return ReadIniBool(SettingsFilePath(), "UDP", "AutoClose", true); },
  });
  return module;
}

// Stores the text first, so a caller that passed NULL for message can still get it from
// ScoutcmdLastError.
void Fail(const std::string& text, char** message) {
  t_lastError = text;
  if (!message) return;
  *message = static_cast<char*>(std::malloc(text.size() + 1));
  // The extra byte copies the closing zero: "abc" takes 4 bytes. If malloc fails, *message is NULL
  // and the text is left in t_lastError alone.
  if (*message) std::memcpy(*message, text.c_str(), text.size() + 1);
}

// NULL and length 0 both give an empty Bytes. Run ArraysValid first: without it a NULL with length
// 4 would pass here as an argument left out instead of being refused.
Bytes Span(const uint8_t* data, uint32_t length) { return data && length ? Bytes(data, length) : Bytes(); }

// A NULL pointer stands for an empty array only with the length 0.
bool ArraysValid(std::initializer_list<std::pair<const uint8_t*, uint32_t>> arrays, char** message) {
  // Stops at the first bad pair, so one message is made per call. NULL with length 4 is refused; a
  // real pointer with length 0 passes and becomes an empty Bytes.
  for (const auto& [data, length] : arrays)
    if (!data && length) {
      Fail("A byte array is NULL but its length is " + std::to_string(length), message);
      return false;
    }
  return true;
}

// Runs an export body; a failure that escapes it becomes the message.
template <typename Result, typename Body>
Result Guard(char** message, Result onFailure, Body&& body) noexcept {
  // Clearing at the start, not at the end, lets a failure reported inside the body survive the
  // return. *message is not touched here, so a caller that tests it must set it to NULL before the
  // call.
  t_lastError.clear();
  try {
    return body();
  } catch (const std::exception& e) {
    Fail(e.what(), message);
  } catch (...) {
    Fail("Unexpected failure", message);
  }
  // Reached after an exception only: false for the set operations, and an ignored 0 for the
  // exports that return nothing.
  return onFailure;
}

// Builds the compact one-line JSON for a record, decoding its text with the charset currently set
// in the module. The replace handler matters because dump would otherwise throw on invalid UTF-8;
// bad bytes come out as U+FFFD.
std::string RecordText(const TCustomData0x1004& record) {
  return MakeDeviceRecord(record, Module().DeviceNameCharset())
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

void RunSearch(Bytes deviceType, Bytes ip, bool progress, const TUDPDataModule::RecordCallback& callback,
               char** message) {
  // A filled optional is the failure and an empty one means success, the reverse of reading it as
  // a result.
  if (std::optional<std::string> failure = Module().SearchDevices(deviceType, ip, progress, callback))
    Fail(*failure, message);
}

// The text search behind both Ext exports. It asks for progress, which the raw record searches do
// not.
void SearchExt(Bytes deviceType, Bytes ip, ScoutcmdTextCallback callback, void* context, char** message) {
  RunSearch(deviceType, ip, true,
            [&](const TCustomData0x1004& record) {
              // Without a callback the search still runs; its records are dropped before any text
              // is made.
              if (!callback) return;
              try {
                const std::string text = RecordText(record);
                // The text belongs to this call of the lambda, so the callback must copy what it
                // wants to keep. Exceptions thrown by the callback itself are swallowed here too.
                callback(context, text.c_str());
              } catch (...) {
                // One record that cannot be delivered does not end the search.
              }
            },
            message);
}

}  // namespace
}  // namespace pv::scout

using namespace pv::scout;

extern "C" {

// Pairs with the malloc in Fail, so the memory goes back to the allocator it came from. NULL is
// accepted.
SCOUTCMD_API void ScoutcmdFree(char* text) { std::free(text); }

// Points into the thread's own string: empty after a success, not NULL, and good until the same
// thread's next export call clears or rewrites it.
SCOUTCMD_API const char* ScoutcmdLastError(void) { return t_lastError.c_str(); }

// There is no message parameter, so a refusal can be seen through ScoutcmdLastError alone. NULL is
// treated like text that is no JSON object.
SCOUTCMD_API void InitScoutcmd(const char* arg) {
  Guard(nullptr, 0, [&] {
    const std::optional<pv::Json> json = arg ? pv::TJSONFunc::ParseJSONObject(arg) : std::nullopt;
    const std::string error =
        json ? Module().InitScoutcmd(*json) : std::string("The initialisation settings are not a JSON object");
    // Here an empty string means success.
    if (!error.empty()) Fail(error, nullptr);
    return 0;
  });
}

SCOUTCMD_API void SearchDevicesExt(const uint8_t* deviceType, uint32_t deviceTypeLen, const uint8_t* ip,
                                   uint32_t ipLen, ScoutcmdTextCallback callback, void* context,
                                   char** message) {
  Guard(message, 0, [&] {
    // The 0 merely ends the body; ArraysValid has already reported the failure.
    if (!ArraysValid({{deviceType, deviceTypeLen}, {ip, ipLen}}, message)) return 0;
    SearchExt(Span(deviceType, deviceTypeLen), Span(ip, ipLen), callback, context, message);
    return 0;
  });
}

SCOUTCMD_API void SearchDevices(const uint8_t* deviceType, uint32_t deviceTypeLen, const uint8_t* ip,
                                uint32_t ipLen, ScoutcmdRecordCallback callback, void* context,
                                char** message) {
  Guard(message, 0, [&] {
    if (!ArraysValid({{deviceType, deviceTypeLen}, {ip, ipLen}}, message)) return 0;
    RunSearch(Span(deviceType, deviceTypeLen), Span(ip, ipLen), false,
              [&](const TCustomData0x1004& record) {
                // The pointer refers to the record handed in by the module, so the callback must
                // copy what it needs before it returns.
                if (callback) callback(context, &record);
              },
              message);
    return 0;
  });
}

SCOUTCMD_API void SearchDevicesForCPP(const uint8_t* deviceType, uint32_t deviceTypeLen, const uint8_t* ip,
                                      uint32_t ipLen, ScoutcmdRecordCallback callback, void* context,
                                      char** message) {
  // Unlike SearchDevices, a NULL callback ends the call before arguments are checked or a search
  // starts. Guard is not reached on this path, hence the separate clearing of the last error.
  if (!callback) {
    t_lastError.clear();
    return;
  }
  Guard(message, 0, [&] {
    if (!ArraysValid({{deviceType, deviceTypeLen}, {ip, ipLen}}, message)) return 0;
    RunSearch(Span(deviceType, deviceTypeLen), Span(ip, ipLen), false,
              [&](const TCustomData0x1004& record) {
                // The callback sees a local copy, which ends when the callback returns.
                const TCustomData0x1004 copy = record;
                callback(context, &copy);
              },
              message);
    return 0;
  });
}

SCOUTCMD_API void SearchDevicesExtForCPP(const uint8_t* deviceType, uint32_t deviceTypeLen, const uint8_t* ip,
                                         uint32_t ipLen, ScoutcmdTextCallback callback, void* context,
                                         char** message) {
  Guard(message, 0, [&] {
    pv::Json devices = pv::Json::array();
    std::vector<std::string> seen;  // record texts in lower case
    // Captures nothing, so it converts to a plain C function pointer; the array and the seen keys
    // travel through the context pointer.
    auto collect = [](void* ctx, const char* text) {
      auto* state = static_cast<std::pair<pv::Json*, std::vector<std::string>*>*>(ctx);
      std::optional<pv::Json> record = pv::TJSONFunc::ParseJSONObject(text);
      // Empty objects carry no device and are left out of the array.
      if (!record || record->empty()) return;
      std::string key = text;
      // Two texts that differ in letter case alone count as one device: with all else equal,
      // "Dock5" and then "DOCK5" give one entry, spelled "Dock5". The unsigned char keeps bytes
      // above 127 from reaching tolower as negative values.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (std::find(state->second->begin(), state->second->end(), key) != state->second->end()) return;
      state->second->push_back(std::move(key));
      state->first->push_back(std::move(*record));
    };
    std::pair<pv::Json*, std::vector<std::string>*> state{&devices, &seen};
    if (ArraysValid({{deviceType, deviceTypeLen}, {ip, ipLen}}, message))
      SearchExt(Span(deviceType, deviceTypeLen), Span(ip, ipLen), collect, &state, message);
    // The callback gets one array even when the arguments were refused or the search failed, then
    // possibly "[]"; the message or last error tells this from a search that found nothing.
    if (callback) {
      const std::string text = devices.dump(-1, ' ', false, pv::Json::error_handler_t::replace);
      callback(context, text.c_str());
    }
    return 0;
  });
}

SCOUTCMD_API bool SetDeviceName(const uint8_t* deviceType, uint32_t deviceTypeLen, const uint8_t* ip,
                                uint32_t ipLen, const uint8_t* mac, uint32_t macLen, const uint8_t* deviceName,
                                uint32_t deviceNameLen, const uint8_t* serialNumber, uint32_t serialNumberLen,
                                char** message) {
  return Guard(message, false, [&] {
    // Catches NULL with a length; whether a length suits its field is decided by the module, whose
    // text arrives in failure.
    if (!ArraysValid({{deviceType, deviceTypeLen}, {ip, ipLen}, {mac, macLen}, {deviceName, deviceNameLen},
                      {serialNumber, serialNumberLen}},
                     message))
      return false;
    std::string failure;
    const bool ok = Module().SetDeviceName(Span(deviceType, deviceTypeLen), Span(ip, ipLen), Span(mac, macLen),
                                           Span(deviceName, deviceNameLen),
                                           Span(serialNumber, serialNumberLen), failure);
    // failure is used on a false result alone, so a success leaves *message as the caller set it.
    if (!ok) Fail(failure, message);
    return ok;
  });
}

SCOUTCMD_API bool SetDeviceIP(const uint8_t* deviceType, uint32_t deviceTypeLen, const uint8_t* ip,
                              uint32_t ipLen, const uint8_t* mac, uint32_t macLen, const uint8_t* newIP,
                              uint32_t newIPLen, const uint8_t* subnetMask, uint32_t subnetMaskLen,
                              const uint8_t* gateway, uint32_t gatewayLen, char** message) {
  return Guard(message, false, [&] {
    // The new address, mask and gateway are checked together with the target's fields, so one bad
    // pair stops the call before the module is asked for anything.
    if (!ArraysValid({{deviceType, deviceTypeLen}, {ip, ipLen}, {mac, macLen}, {newIP, newIPLen},
                      {subnetMask, subnetMaskLen}, {gateway, gatewayLen}},
                     message))
      return false;
    std::string failure;
    const bool ok = Module().SetDeviceIP(Span(deviceType, deviceTypeLen), Span(ip, ipLen), Span(mac, macLen),
                                         Span(newIP, newIPLen), Span(subnetMask, subnetMaskLen),
                                         Span(gateway, gatewayLen), failure);
    if (!ok) Fail(failure, message);
    return ok;
  });
}

SCOUTCMD_API bool RestoreFactorySettings(const uint8_t* deviceType, uint32_t deviceTypeLen, const uint8_t* ip,
                                         uint32_t ipLen, const uint8_t* mac, uint32_t macLen, char** message) {
  return Guard(message, false, [&] {
    if (!ArraysValid({{deviceType, deviceTypeLen}, {ip, ipLen}, {mac, macLen}}, message)) return false;
    std::string failure;
    // An empty mac passes ArraysValid, and the refusal then comes from the module.
    const bool ok = Module().RestoreFactorySettings(Span(deviceType, deviceTypeLen), Span(ip, ipLen),
                                                    Span(mac, macLen), failure);
    if (!ok) Fail(failure, message);
    return ok;
  });
}

}  // extern "C"
