// The exported C functions: texts in, JSON parsed, the module called, failures
// turned into a result and the thread's last-error text. Nothing is thrown out.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "PortlinkModule.h"
#include "Support.h"
#include "portlink.h"

using namespace pv;
using namespace pv::portlink;

namespace {

// Plain storage: a thread_local with a destructor would pin the library in
// memory until the thread ends, and unloading must free it.
constexpr size_t kMaxErrorText = 1024;
// Starts zeroed in each thread, so a thread without a failure so far reads an empty text.
thread_local char t_last_error[kMaxErrorText];

// Keeps at most 1023 bytes and the terminator. If byte 1023 is the second byte of a character
// begun at 1022, n steps back to 1022 and that character is left out whole. A text that fits is
// copied uncut.
void SetError(const std::string& text) {
  // Cut on a UTF-8 character boundary.
  size_t n = std::min(text.size(), kMaxErrorText - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(t_last_error, text.data(), n);
  t_last_error[n] = '\0';
}

std::optional<Json> ParseObject(const char* json) {
  if (!json) return std::nullopt;
  return TJSONFunc::ParseJSONObject(json);
}

// The returned pointer shares ownership, so the connection stays alive for the caller even if a
// Close on another thread takes it out of the registry meanwhile.
std::shared_ptr<TBridgeConnection> Find(const char* unique_id) {
  if (!unique_id) return nullptr;
  return Module().Find(unique_id);
}

// Runs `body` with the connection named by the object's "UniqueID".
template <typename Body>
bool WithConnection(const char* json, Body&& body) {
  // Cleared first, so that a text found after the call belongs to this call and not to an earlier
  // one.
  SetError("");
  try {
    auto arg = ParseObject(json);
    if (!arg) {
      SetError("Not a JSON object");
      return false;
    }
    const Json* id = TJSONFunc::GetValue(*arg, "UniqueID");
    // A missing or unregistered id is no failure here: the body is skipped and the result is true.
    // False means that the text was no object or that something threw.
    if (!id) return true;
    if (auto connection = Module().Find(TJSONFunc::ValueText(*id))) body(*connection, *arg);
    return true;
  } catch (const std::exception& e) {
    SetError(e.what());
  } catch (...) {
    SetError("unknown error");
  }
  return false;
}

// False means an unknown id, a full send queue or an exception, each with its error text. An
// unknown id is also noted in the running log.
bool QueueBytes(const char* unique_id, const uint8_t* bytes, uint32_t length, bool command) {
  SetError("");
  try {
    auto connection = Find(unique_id);
    if (!connection) {
      const std::string id = EscapeControl(unique_id ? unique_id : "");
      Module().AddRunningLog(std::string(command ? "Write Command" : "Write Bytes") + ", unique id \"" + id +
                             "\" not exists ");
      SetError("unique id \"" + id + "\" not exists");
      return false;
    }
    // A null pointer counts as no bytes, whatever the length says.
    const std::span<const uint8_t> data(bytes, bytes ? length : 0);
    // No result is taken from WriteCommand, so a full queue is reported for plain data only.
    if (command) {
      connection->WriteCommand(data);
    } else if (!connection->Write(data)) {
      SetError("The send queue of " + connection->UniqueID() + " is full.");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    SetError(e.what());
  } catch (...) {
    SetError("unknown error");
  }
  return false;
}

// `reg` is the member function to call, so one body serves the five kinds of event. An unknown id
// or an exception is dropped silently, and the last-error text stays as it was.
template <typename Event, typename Reg>
void Register(const char* unique_id, Event event, Reg reg) {
  try {
    if (auto connection = Find(unique_id)) ((*connection).*reg)(event);
  } catch (...) {
  }
}

}  // namespace

extern "C" {

PORTLINK_API void InitPortlinkParams(const char* json) {
  SetError("");
  try {
    if (auto arg = ParseObject(json)) Module().InitPortlinkParams(*arg);
  } catch (const std::exception& e) {
    SetError(e.what());
  }
}

PORTLINK_API bool OpenExt(const char* json, PortlinkProc proc) {
  SetError("");
  try {
    auto arg = ParseObject(json);
    if (!arg) {
      SetError("Not a JSON object");
      return false;
    }
    return Module().OpenExt(*arg, proc);
  } catch (const std::exception& e) {
    SetError(e.what());
  } catch (...) {
    SetError("unknown error");
  }
  return false;
}

PORTLINK_API bool Open(const char* json) { return OpenExt(json, PortlinkProc{nullptr, nullptr}); }

PORTLINK_API bool Close(const char* json) {
  SetError("");
  try {
    auto arg = ParseObject(json);
    if (!arg) {
      SetError("Not a JSON object");
      return false;
    }
    // The module would return false for this too, but without a text that tells why.
    if (!TJSONFunc::GetValue(*arg, "UniqueID")) {
      SetError("Missing \"UniqueID\"");
      return false;
    }
    return Module().Close(*arg);
  } catch (const std::exception& e) {
    SetError(e.what());
  } catch (...) {
    SetError("unknown error");
  }
  return false;
}

// The result is dropped, so a caller can learn of a failure only from PortlinkLastError.
PORTLINK_API void Test(const char* json) {
  WithConnection(json, [](TBridgeConnection& c, const Json& arg) { c.Test(arg); });
}

PORTLINK_API bool Trigger(const char* json) {
  return WithConnection(json, [](TBridgeConnection& c, const Json& arg) { c.Trigger(arg); });
}

PORTLINK_API bool RealCom_SetRequest(const char* json) {
  return WithConnection(json, [](TBridgeConnection& c, const Json& arg) {
    // Without "RealCom" nothing is requested and the call still succeeds. A value of another type
    // throws, which WithConnection turns into false and the error text.
    const Json* settings = TJSONFunc::GetValue(arg, "RealCom");
    if (!settings) return;
    if (!settings->is_object()) throw std::invalid_argument("\"RealCom\" is not an object");
    c.RealCom_SetRequest(*settings);
  });
}

PORTLINK_API void ReadBytes(const char* unique_id, uint8_t** bytes, uint32_t* length) {
  SetError("");
  try {
    auto connection = Find(unique_id);
    if (!connection || !bytes || !length) return;
    Bytes chunk;
    if (!connection->Read(chunk)) {
      *length = 0;
      return;
    }
    uint8_t* copy = nullptr;
    // malloc(0) may return null, which would look like a failed allocation, so an empty chunk is
    // handed over as null with length 0.
    if (!chunk.empty()) {
      // The caller owns the copy and gives it back through PortlinkFree, which calls free, so it
      // has to come from malloc and not from new.
      copy = static_cast<uint8_t*>(std::malloc(chunk.size()));
      if (!copy) throw std::bad_alloc();
      std::memcpy(copy, chunk.data(), chunk.size());
    }
    *bytes = copy;
    *length = uint32_t(chunk.size());
  } catch (const std::exception& e) {
    SetError(e.what());
  }
}

PORTLINK_API bool WriteBytes(const char* unique_id, const uint8_t* bytes, uint32_t length) {
  return QueueBytes(unique_id, bytes, length, false);
}

PORTLINK_API bool WriteCommand(const char* unique_id, const uint8_t* bytes, uint32_t length) {
  return QueueBytes(unique_id, bytes, length, true);
}

PORTLINK_API bool Connected(const char* unique_id) {
  // The last-error text is left alone here, so polling the state does not wipe the reason of an
  // earlier failure.
  try {
    auto connection = Find(unique_id);
    return connection && connection->Connected();
  } catch (...) {
    return false;
  }
}

PORTLINK_API void RegReadEvent(const char* unique_id, PortlinkReceiveEvent event) {
  Register(unique_id, event, &TBridgeConnection::RegReadEvent);
}
PORTLINK_API void RegMonitorEvent(const char* unique_id, PortlinkMonitorEvent event) {
  Register(unique_id, event, &TBridgeConnection::RegMonitorEvent);
}
PORTLINK_API void RegTrapEvent(const char* unique_id, PortlinkTrapEvent event) {
  Register(unique_id, event, &TBridgeConnection::RegTrapEvent);
}
PORTLINK_API void RegLogEvent(const char* unique_id, PortlinkLogEvent event) {
  Register(unique_id, event, &TBridgeConnection::RegLogEvent);
}
PORTLINK_API void RegConnectedEvent(const char* unique_id, PortlinkSocketEvent event) {
  Register(unique_id, event, &TBridgeConnection::RegConnectedEvent);
}
PORTLINK_API void RegDisconnectedEvent(const char* unique_id, PortlinkSocketEvent event) {
  Register(unique_id, event, &TBridgeConnection::RegDisconnectedEvent);
}

PORTLINK_API void PortlinkFree(void* memory) { std::free(memory); }

// Points into the calling thread's own buffer: ask on the thread whose call failed, and copy the
// text before that thread's next call overwrites it.
PORTLINK_API const char* PortlinkLastError(void) { return t_last_error; }

}  // extern "C"
