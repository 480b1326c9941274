/*
 * Holds received chunks in a locked queue and carries a connection's events to the callbacks the
 * host registered. Records are built as JSON and leave through SendRecord; received data and
 * connection changes leave through the Invoke methods. Both ways end in Guarded, which makes the
 * call without holding callback_mutex_ and counts it as running. Closing depends on such
 * bookkeeping: MarkClosed waits for a state report, DisableCallbacks for running callbacks, and a
 * thread listed by a Closer is exempt from both waits.
 */
#include "BridgeConnection.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Convert.h"
#include "Support.h"

namespace pv::portlink {

// ---- ChunkQueue

void ChunkQueue::Push(Bytes chunk) {
  std::lock_guard lock(mutex_);
  // Counted before the move, which leaves the chunk's size unspecified.
  bytes_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

std::optional<Bytes> ChunkQueue::Pop() {
  std::lock_guard lock(mutex_);
  if (chunks_.empty()) return std::nullopt;
  Bytes chunk = std::move(chunks_.front());
  chunks_.pop_front();
  bytes_ -= chunk.size();
  return chunk;
}

void ChunkQueue::Clear() {
  std::lock_guard lock(mutex_);
  // Swapping with a temporary gives the deque's memory back, which clear() need not do.
  std::deque<Bytes>().swap(chunks_);
  bytes_ = 0;
}

void ChunkQueue::ReleaseIfEmpty() {
  std::lock_guard lock(mutex_);
  if (chunks_.empty()) std::deque<Bytes>().swap(chunks_);
}

size_t ChunkQueue::ByteCount() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool ChunkQueue::Empty() const {
  std::lock_guard lock(mutex_);
  return chunks_.empty();
}

// ---- TBridgeConnection

namespace {

std::string Required(const Json& arg, const char* key) {
  const Json* value = TJSONFunc::GetValue(arg, key);
  if (!value) throw std::invalid_argument(std::string("Missing \"") + key + "\"");
  return TJSONFunc::ValueText(*value);
}

TBridgeWorkMode ParseWorkMode(const std::string& text) {
  if (EqualsNoCase(text, "TCPServer")) return TBridgeWorkMode::wmTCPServer;
  if (EqualsNoCase(text, "UDP")) return TBridgeWorkMode::wmUDP;
  // Text that names neither other mode, a misspelt one included, means TCP client.
  return TBridgeWorkMode::wmTCPClient;
}

}  // namespace

TBridgeConnection::TBridgeConnection(const Json& arg)
    : unique_id_(Required(arg, "UniqueID")),
      real_com_(StrToBool(Required(arg, "RealCom"))),
      work_mode_(ParseWorkMode(Required(arg, "WorkMode"))) {}

bool TBridgeConnection::Read(Bytes& chunk) {
  auto taken = receive_queue_.Pop();
  if (!taken) return false;
  chunk = std::move(*taken);
  return true;
}

void TBridgeConnection::RealCom_SetRequest(const Json& arg) {
  if (!real_com_) throw std::runtime_error(Msg(MsgId::NotRealComMode, unique_id_));
  auto text = [&](const char* key) -> std::optional<std::string> {
    const Json* value = TJSONFunc::GetValue(arg, key);
    if (!value) return std::nullopt;
    return TJSONFunc::ValueText(*value);
  };
  // Commands are queued one by one in the order of the lines below, whatever the order in `arg`.
  // With BaudRate 9600 and an invalid Parity, 7F B5 is already queued when SetParity throws.
  auto queue = [&](const RealComBytes& command) { WriteCommand(command); };
  if (auto v = text("BaudRate")) queue(TRealComObj::SetBaudRate(StrToIntDef(*v, 0)));
  if (auto v = text("Parity")) queue(TRealComObj::SetParity(*v));
  if (auto v = text("Databits")) queue(TRealComObj::SetByteSize(*v));
  if (auto v = text("StopBits")) queue(TRealComObj::SetStopBits(*v));
  if (auto v = text("RTS")) queue(TRealComObj::SetRTS(StrToBoolDef(*v, true)));
  if (auto v = text("DTR")) queue(TRealComObj::SetDTR(StrToBoolDef(*v, true)));
  if (auto v = text("Break")) queue(TRealComObj::SetBreak(StrToBoolDef(*v, true)));
}

// ---- callbacks

void TBridgeConnection::RegReadEvent(PortlinkReceiveEvent event) {
  {
    std::lock_guard lock(callback_mutex_);
    on_receive_ = event;
    has_read_ = event.function != nullptr;
  }
  // Called after the lock is released, so that an override may use methods that take
  // callback_mutex_, which is not recursive.
  ReadEventChanged();
}
void TBridgeConnection::RegMonitorEvent(PortlinkRecordEvent event) {
  std::lock_guard lock(callback_mutex_);
  on_monitor_ = event;
  has_monitor_ = event.function != nullptr;
}
void TBridgeConnection::RegTrapEvent(PortlinkRecordEvent event) {
  std::lock_guard lock(callback_mutex_);
  on_trap_ = event;
}
void TBridgeConnection::RegLogEvent(PortlinkRecordEvent event) {
  std::lock_guard lock(callback_mutex_);
  on_log_ = event;
}
void TBridgeConnection::RegConnectedEvent(PortlinkSocketEvent event) {
  std::lock_guard lock(callback_mutex_);
  on_connected_ = event;
}
void TBridgeConnection::RegDisconnectedEvent(PortlinkSocketEvent event) {
  std::lock_guard lock(callback_mutex_);
  on_disconnected_ = event;
}

// Does not wait: a method that has already copied its event can still call it afterwards.
// DisableCallbacks is the one that waits.
void TBridgeConnection::ClearCallbacks() {
  std::lock_guard lock(callback_mutex_);
  on_receive_ = {};
  on_monitor_ = on_trap_ = on_log_ = {};
  on_connected_ = on_disconnected_ = {};
  has_read_ = has_monitor_ = false;
}

bool TBridgeConnection::MayPassLocked(std::thread::id id) const {
  return id == std::this_thread::get_id() || std::find(closers_.begin(), closers_.end(), id) != closers_.end();
}

void TBridgeConnection::DisableCallbacks() {
  std::unique_lock lock(callback_mutex_);
  // Set under the mutex that Guarded takes for its own check, so a callback is either listed in
  // in_callback_ already or never starts. Nothing turns callbacks on again.
  callbacks_off_ = true;
  has_read_ = has_monitor_ = false;
  // A callback that closes its own connection cannot wait for itself, nor two
  // closers for each other.
  callback_cv_.wait(lock, [&] {
    return std::all_of(in_callback_.begin(), in_callback_.end(), [&](auto id) { return MayPassLocked(id); });
  });
}

TBridgeConnection::Closer::Closer(TBridgeConnection& connection) : connection_(connection) {
  {
    std::lock_guard lock(connection_.callback_mutex_);
    connection_.closers_.push_back(std::this_thread::get_id());
  }
  // A waiter held up by this thread may pass now, so it has to test its condition again.
  connection_.callback_cv_.notify_all();
}

TBridgeConnection::Closer::~Closer() {
  std::lock_guard lock(connection_.callback_mutex_);
  auto& closers = connection_.closers_;
  // Removes one entry only, so an outer Closer on the same thread keeps its own. A Closer has to
  // end on the thread that made it, as the search is by the current thread's id.
  closers.erase(std::find(closers.begin(), closers.end(), std::this_thread::get_id()));
}

bool TBridgeConnection::BeginStateReport() {
  std::lock_guard lock(callback_mutex_);
  // The test and the mark share one lock with MarkClosed: either the report sees closed_ and does
  // not begin, or MarkClosed sees reporting_ and waits.
  if (closed_) return false;
  reporting_ = true;
  reporter_ = std::this_thread::get_id();
  return true;
}

void TBridgeConnection::EndStateReport() {
  {
    std::lock_guard lock(callback_mutex_);
    reporting_ = false;
  }
  callback_cv_.notify_all();
}

void TBridgeConnection::MarkClosed() {
  std::unique_lock lock(callback_mutex_);
  closed_ = true;
  callback_cv_.wait(lock, [this] { return !reporting_ || MayPassLocked(reporter_); });
}

template <typename Fn>
void TBridgeConnection::Guarded(Fn&& call) {
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lock(callback_mutex_);
    if (callbacks_off_) return;
    // A callback that leads to another on the same thread has two entries, and the end of the
    // inner one takes away just one.
    in_callback_.push_back(self);
  }
  try {
    call();
  } catch (...) {
    // A failing record callback never disturbs the task that produced the record.
  }
  std::lock_guard lock(callback_mutex_);
  in_callback_.erase(std::find(in_callback_.begin(), in_callback_.end(), self));
  callback_cv_.notify_all();
}

void TBridgeConnection::InvokeRead(std::span<const uint8_t> chunk) {
  PortlinkReceiveEvent event;
  {
    std::lock_guard lock(callback_mutex_);
    // The copy lets the callback run without the lock; a registration made meanwhile takes effect
    // from a later chunk.
    event = on_receive_;
  }
  if (!event.function) return;
  Guarded([&] { event.function(event.context, chunk.data(), uint32_t(chunk.size()), ""); });
}

void TBridgeConnection::InvokeConnected() {
  PortlinkSocketEvent event;
  {
    std::lock_guard lock(callback_mutex_);
    event = on_connected_;
  }
  if (event.function) Guarded([&] { event.function(event.context, ""); });
}

void TBridgeConnection::InvokeDisconnected() {
  PortlinkSocketEvent event;
  {
    std::lock_guard lock(callback_mutex_);
    event = on_disconnected_;
  }
  if (event.function) Guarded([&] { event.function(event.context, ""); });
}

void TBridgeConnection::SendRecord(const PortlinkRecordEvent& event, const Json& record) {
  if (!event.function) return;
  Guarded([&] {
    // Invalid UTF-8 is replaced instead of making dump throw, so such a record still goes out. The
    // text is a local, valid only until the callback returns.
    const std::string text = record.dump(-1, ' ', false, Json::error_handler_t::replace);
    event.function(event.context, text.c_str());
  });
}

namespace {

Json MessageData(const char* type, const std::string& message) {
  // One call supplies the three time fields, so they describe the same moment.
  const Stamp now = NowStamp();
  Json data = Json::object();
  data["Type"] = type;
  data["DateTime"] = now.date_time;
  data["Date"] = now.date;
  data["Time"] = now.time;
  data["Message"] = message;
  return data;
}

Json Record(Json data, const char* data_class, const char* event) {
  Json record = Json::object();
  record["Data"] = std::move(data);
  record["DataClass"] = data_class;
  record["Event"] = event;
  return record;
}

}  // namespace

void TBridgeConnection::DoMonitor(const char* event, const char* type, const std::string& message) {
  PortlinkRecordEvent callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = on_monitor_;
  }
  // Leaves before the record is built, so that an unregistered monitor costs no stamp and no JSON.
  if (!callback.function) return;
  SendRecord(callback, Record(MessageData(type, message), "BridgeMonitoring", event));
}

void TBridgeConnection::DoLog(const char* source, const char* type, const std::string& message) {
  PortlinkRecordEvent callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = on_log_;
  }
  if (!callback.function) return;
  // The source takes the place of an event name in the record's "Event" field.
  SendRecord(callback, Record(MessageData(type, message), "BridgeLog", source));
}

void TBridgeConnection::DoTrap(const char* event, Json data) {
  PortlinkRecordEvent callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = on_trap_;
  }
  if (!callback.function) return;
  // The caller's data goes in as it is, without the type, time and message fields that MessageData
  // adds.
  SendRecord(callback, Record(std::move(data), "BridgeTrap", event));
}

}  // namespace pv::portlink
