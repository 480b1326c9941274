/*
 * Keeps the connections by unique id and carries out opening, closing and the noting of writes to
 * unknown ids. Opening finds or creates a connection under the registry lock, then runs the
 * caller's function and opens it with the lock released. Closing shuts the connection first and
 * takes it out of the registry only for a full close. Connections are shared pointers, so one that
 * has left the registry lives on while a call still uses it. The running log has a lock of its
 * own.
 */
#include "PortlinkModule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "Convert.h"
#include "Support.h"
#include "pv/OwnFiles.h"

namespace pv::portlink {

TPortlinkMainModule::TPortlinkMainModule() { LoadMessages(); }

TPortlinkMainModule::~TPortlinkMainModule() {
  std::map<std::string, std::shared_ptr<TBridgeConnection>> connections;
  {
    // The map is emptied under the lock but the connections are closed outside it, so a thread
    // calling Find meanwhile gets none instead of waiting for the closing.
    std::lock_guard lock(registry_mutex_);
    connections.swap(connections_);
  }
  for (auto& [id, connection] : connections) {
    // Callbacks are let go before the closing here, whereas Close lets them go after it.
    connection->ClearCallbacks();
    connection->DisableCallbacks();
    connection->Close();
    connection->Retire();
  }
  connections.clear();
  // Threads that could not be joined where they ended (a connection freed from
  // one of its own callbacks): none may run the library's code once it is gone.
  JoinAdoptedThreads();
}

// Built on the first call, which C++ makes safe between threads, and destroyed at program exit or
// when the library is unloaded.
TPortlinkMainModule& Module() {
  static TPortlinkMainModule module;
  return module;
}

// Each call sets all three values. A missing section is read as an empty object, so its settings
// fall back to defaults and do not keep what an earlier call set.
void TPortlinkMainModule::InitPortlinkParams(const Json& arg) {
  const Json* thread_params = TJSONFunc::GetValue(arg, "ThreadParams");
  const Json empty = Json::object();
  const Json& tp = thread_params ? *thread_params : empty;
  SetTaskMaxWaitFor(TJSONFunc::GetInteger(tp, "TaskMaxWaitFor"));
  SetActiveDataQueueMgr(TJSONFunc::GetBoolean(tp, "ActiveDataQueueMgr"));
  const Json* public_params = TJSONFunc::GetValue(arg, "PortlinkPublicParams");
  const Json& pp = public_params ? *public_params : empty;
  g_EnabledSystem_SNDBUF_RCVBUF = TJSONFunc::GetBooleanDef(pp, "EnabledSystem_SNDBUF_RCVBUF", true);
}

std::shared_ptr<TBridgeConnection> TPortlinkMainModule::Find(const std::string& unique_id) const {
  std::lock_guard lock(registry_mutex_);
  const auto it = connections_.find(unique_id);
  return it == connections_.end() ? nullptr : it->second;
}

bool TPortlinkMainModule::OpenExt(const Json& arg, PortlinkProc proc) {
  const Json* id_value = TJSONFunc::GetValue(arg, "UniqueID");
  if (!id_value) throw std::invalid_argument("Missing \"UniqueID\"");
  const std::string unique_id = TJSONFunc::ValueText(*id_value);
  std::shared_ptr<TBridgeConnection> connection;
  {
    // Look-up and registration are one step: two calls with one id make one connection.
    std::lock_guard lock(registry_mutex_);
    const auto it = connections_.find(unique_id);
    if (it != connections_.end()) {
      connection = it->second;
    } else {
      // The work mode matters for a new id only. A throw here or in Create leaves nothing
      // registered.
      const Json* mode = TJSONFunc::GetValue(arg, "WorkMode");
      if (!mode) throw std::invalid_argument("Missing \"WorkMode\"");
      if (!EqualsNoCase(TJSONFunc::ValueText(*mode), "TCPClient"))
        throw std::invalid_argument("Work mode \"" + TJSONFunc::ValueText(*mode) + "\" makes no connection");
      connection = TBridgeTCPClient::Create(arg);
      connections_.emplace(unique_id, connection);
    }
  }
  // Runs after registration and before Open, so the function can already register events for the
  // id. The registry lock is released by now; held, it would block such a call for good.
  if (proc.function) proc.function(proc.context);
  const bool stay_down = StrToBoolDef(
      TJSONFunc::GetValue(arg, "DisconnectWhenSerialPortClosed")
          ? TJSONFunc::ValueText(*TJSONFunc::GetValue(arg, "DisconnectWhenSerialPortClosed"))
          : "",
      false);
  const bool port_open = StrToBoolDef(
      TJSONFunc::GetValue(arg, "SerialPortOpened") ? TJSONFunc::ValueText(*TJSONFunc::GetValue(arg, "SerialPortOpened"))
                                                   : "",
      false);
  // With "DisconnectWhenSerialPortClosed" true and "SerialPortOpened" 0 the connection is
  // registered but not opened, and the call still returns true. Values that are no boolean count
  // as false.
  if (!(stay_down && !port_open)) connection->Open();
  return true;
}

bool TPortlinkMainModule::Close(const Json& arg) {
  const Json* id_value = TJSONFunc::GetValue(arg, "UniqueID");
  if (!id_value) return false;
  const std::string unique_id = TJSONFunc::ValueText(*id_value);
  auto connection = Find(unique_id);
  if (!connection) return true;
  // Refers to the connection, so it is declared after the pointer that keeps it alive and is
  // destroyed before it.
  const TBridgeConnection::Closer closing(*connection);
  connection->Close();
  const int within = TJSONFunc::GetIntegerDef(arg, "DrainTimeout", 0);
  if (within > 0) connection->BoundDelivery(std::chrono::milliseconds(within));
  const Json* type = TJSONFunc::GetValue(arg, "CloseType");
  // A "Disconnect" keeps the registration and the callbacks, so a later OpenExt with this id opens
  // the same connection again.
  if (type && EqualsNoCase(TJSONFunc::ValueText(*type), "Disconnect")) return true;
  {
    std::lock_guard lock(registry_mutex_);
    // Looked up afresh, because the lock was free since Find: the id may by now belong to a newer
    // connection, which must stay registered.
    const auto it = connections_.find(unique_id);
    // Another closer has removed it and frees it.
    if (it == connections_.end() || it->second != connection) return true;
    connections_.erase(it);
  }
  // Comes before the callbacks are cleared, and outside the lock so that other ids are not held up
  // for the time allowed.
  if (within > 0) connection->FinishDelivery(std::chrono::milliseconds(within));
  connection->ClearCallbacks();
  connection->DisableCallbacks();
  // Freed when its last holder lets go; its tasks are joined here, or adopted
  // when this runs on one of them.
  connection->Retire();
  return true;
}

void TPortlinkMainModule::AddRunningLog(const std::string& line) {
  std::lock_guard lock(log_mutex_);
  if (running_log_.contains(line) || running_log_full_) return;
  // The line after 1000 distinct ones is replaced by the closing note, so the file gets at most
  // 1001 lines and the set stops growing.
  if (running_log_.size() == kMaxRunningLogLines) {
    running_log_full_ = true;
    AppendRunningLog(kRunningLogFull, false);
    return;
  }
  running_log_.insert(line);
  // The line is already in the set, so a size of 1 marks the first of this load. The log lock is
  // still held, so no other line can be written before the file is truncated.
  AppendRunningLog(line, running_log_.size() == 1);
}

void TPortlinkMainModule::AppendRunningLog(const std::string& line, bool first) const {
  // A log that cannot be written costs the log only, never the caller's data.
  try {
    const int fd = OpenOwnFile(DataFolder() / kRunningLogName, O_WRONLY | O_CREAT | (first ? O_TRUNC : O_APPEND));
    if (fd < 0) return;
    const std::string text = line + "\r\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace pv::portlink
