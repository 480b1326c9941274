#include "RecordWorkers.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "Database.h"
#include "pv/ByteFunc.h"
#include "ServiceStorage.h"

namespace pv {
namespace {

std::string Serialise(const Json& value) {
  std::string text;
  protocol::AppendJson(text, value);
  return text;
}

// The record's text with the pair "CallbackId" appended last when it has none:
// spliced into the text, so that a large record is not copied first.
std::string TextWithCallbackId(const Json& record, std::string_view kind) {
  std::string text = Serialise(record);
  if (record.contains("CallbackId")) return text;
  text.pop_back();  // the closing brace
  if (text.size() > 1) text += ',';
  text.append(R"("CallbackId":")").append(kind).append(R"("})");
  return text;
}

Json LogWrapper(const std::string& event, Json data) {
  Json record = Json::object();
  record["CallbackId"] = "Log";
  record["Event"] = event;
  record["Data"] = std::move(data);
  return record;
}

}  // namespace

// One kind's queue with its worker: the worker takes one entry at a time and
// reports a gap before the record that follows it.
class RecordWorkers::Queue {
 public:
  using Handler = void (RecordWorkers::*)(const std::string& text);

  Queue(RecordWorkers& owner, std::string name, std::string callback_id, std::string where, size_t max_bytes,
        RecordQueue::Drop drop, Handler handle)
      : owner_(owner),
        callback_id_(std::move(callback_id)),
        where_(std::move(where)),
        handle_(handle),
        queue_(max_bytes, drop),
        worker_(std::move(name), [this] { return Step(); }) {}

  bool Push(RecordText text) {
    bool queued;
    {
      std::lock_guard lock(mutex_);
      queued = queue_.Push(std::move(text));
    }
    worker_.Wake();  // also for a drop alone: its report is due
    return queued;
  }
  bool WaitIdle(SteadyClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_cv_.wait_until(lock, deadline, [this] { return queue_.Empty() && !busy_; });
  }
  size_t Bytes() const {
    std::lock_guard lock(mutex_);
    return queue_.Bytes();
  }
  uint64_t Dropped() const {
    std::lock_guard lock(mutex_);
    return queue_.DroppedTotal();
  }
  void Stop() { worker_.Stop(); }

 private:
  WorkerStep Step() {
    std::optional<RecordQueue::Entry> entry;
    {
      std::lock_guard lock(mutex_);
      entry = queue_.Pop();
      if (!entry) return {};
      busy_ = true;
    }
    if (entry->dropped_before > 0)
      Handle(Serialise(LossRecord(callback_id_, entry->dropped_before, where_, owner_.deps_.now())));
    if (entry->text) Handle(*entry->text);
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      if (queue_.Empty()) idle_cv_.notify_all();
    }
    return {.worked = true};
  }
  void Handle(const std::string& text) {
    try {
      (owner_.*handle_)(text);
    } catch (const std::exception& e) {
      owner_.Failure(worker_.Name() + ": " + e.what());
    } catch (...) {
      owner_.Failure(worker_.Name() + ": unknown failure");
    }
  }

  RecordWorkers& owner_;
  const std::string callback_id_;
  const std::string where_;
  const Handler handle_;
  mutable std::mutex mutex_;
  std::condition_variable idle_cv_;
  RecordQueue queue_;
  bool busy_ = false;  // the worker handles an entry it took
  TaskWorker worker_;  // last: its thread stops before the queue goes
};

RecordWorkers::RecordWorkers(Deps deps) : deps_(std::move(deps)), log_bound_(deps_.log_max_bytes) {
  if (!deps_.now) deps_.now = [] { return WallClock::now(); };
  using Drop = RecordQueue::Drop;
  monitoring_ = std::make_unique<Queue>(*this, "MonitoringWorker", "Monitoring", "the monitoring queue was full",
                                        deps_.monitoring_bytes, Drop::kOldest, &RecordWorkers::HandleMonitoring);
  trap_ = std::make_unique<Queue>(*this, "TrapWorker", "Trap", "the trap queue was full", deps_.trap_bytes,
                                  Drop::kOldest, &RecordWorkers::HandleTrap);
  log_ = std::make_unique<Queue>(*this, "LogWorker", "Log", "the log queue was full", deps_.log_bytes, Drop::kNewest,
                                 &RecordWorkers::HandleLog);
}

RecordWorkers::~RecordWorkers() {
  Drain(std::chrono::seconds(10));
  monitoring_->Stop();
  trap_->Stop();
  log_->Stop();
}

bool RecordWorkers::Drain(std::chrono::milliseconds deadline) {
  const auto until = SteadyClock::now() + deadline;
  bool idle = true;
  for (Queue* queue : {monitoring_.get(), trap_.get(), log_.get()}) idle = queue->WaitIdle(until) && idle;
  return idle;
}

RecordWorkers::Queue& RecordWorkers::QueueOf(Kind kind) const {
  switch (kind) {
    case Kind::kMonitoring:
      return *monitoring_;
    case Kind::kTrap:
      return *trap_;
    case Kind::kLog:
      break;
  }
  return *log_;
}

size_t RecordWorkers::QueuedBytes(Kind kind) const { return QueueOf(kind).Bytes(); }
uint64_t RecordWorkers::Dropped(Kind kind) const { return QueueOf(kind).Dropped(); }

void RecordWorkers::Failure(const std::string& text) {
  if (!deps_.on_failure) return;
  try {
    deps_.on_failure(text);
  } catch (...) {
    // Reporting a lost record must not lose the next one as well.
  }
}

Json RecordWorkers::StampedData() {
  const LocalStamp stamp = LocalStampOf(deps_.now());
  Json data = Json::object();
  data["DateTime"] = stamp.date_time;
  data["Date"] = stamp.date;
  data["Time"] = stamp.time;
  return data;
}

void RecordWorkers::AddLog(const std::string& source, const std::string& type, const std::string& message) {
  AddLogData(source, LogData(type, message));
}

void RecordWorkers::StoreLogNow(const std::string& source, const std::string& type, const std::string& message) {
  const Json record = LogWrapper(source, LogData(type, message));
  StoreLog(record, Serialise(record));
}

Json RecordWorkers::LogData(const std::string& type, const std::string& message) {
  const LocalStamp stamp = LocalStampOf(deps_.now());
  Json data = Json::object();
  data["Type"] = type;
  data["DateTime"] = stamp.date_time;
  data["Date"] = stamp.date;
  data["Time"] = stamp.time;
  data["Message"] = message;
  return data;
}

bool RecordWorkers::AddLogData(const std::string& event, Json data) {
  return Add(Kind::kLog, Serialise(LogWrapper(event, std::move(data))));
}

bool RecordWorkers::AddMonitoring(const std::string& data_class, const std::string& event,
                                  const std::function<void(Json& data)>& fill) {
  Json data = StampedData();
  if (!fill) return AddMonitoringData(data_class, event, std::move(data));
  try {
    fill(data);
  } catch (...) {
    AddMonitoringData(data_class, event, std::move(data));
    throw;
  }
  return AddMonitoringData(data_class, event, std::move(data));
}

bool RecordWorkers::AddMonitoringData(const std::string& data_class, const std::string& event, Json data) {
  Json record = Json::object();
  record["CallbackId"] = "Monitoring";
  record["DataClass"] = data_class;
  record["Event"] = event;
  record["Data"] = std::move(data);
  return Add(Kind::kMonitoring, Serialise(record));
}

bool RecordWorkers::Add(Kind kind, std::string text) {
  try {
    return QueueOf(kind).Push(std::make_shared<const std::string>(std::move(text)));
  } catch (...) {
    return false;
  }
}

bool RecordWorkers::AddFromBridge(Kind kind, const Json& record, std::string_view callback_id) {
  if (!record.is_object()) {
    Failure("a record that is not a JSON object was refused");
    return false;
  }
  return Add(kind, TextWithCallbackId(record, callback_id));
}

void RecordWorkers::BridgeOnMonitor(const Json& data) { AddFromBridge(Kind::kMonitoring, data, "Monitoring"); }
void RecordWorkers::BridgeOnTrap(const Json& data) { AddFromBridge(Kind::kTrap, data, "Trap"); }
void RecordWorkers::BridgeOnLog(const Json& data) { AddFromBridge(Kind::kLog, data, "Log"); }

// The text is an object's, as the producer serialised it: pushed as it is.
void RecordWorkers::HandleMonitoring(const std::string& text) {
  IRecordPush* push = deps_.push ? deps_.push() : nullptr;
  if (!push || push->ConnectionCount() == 0) return;
  if (!deps_.monitoring_on || !deps_.monitoring_on()) return;
  push->Broadcast(kCallbackChannel, "Monitoring", text);
}

void RecordWorkers::HandleTrap(const std::string& text) {
  IRecordPush* push = deps_.push ? deps_.push() : nullptr;
  if (!push || push->ConnectionCount() == 0) return;
  push->Broadcast(kCallbackChannel, "Trap", text);
}

void RecordWorkers::HandleLog(const std::string& text) {
  // Each run of the log worker is a thread of its own, so this marks the first
  // record of a run: the retention runs once per run. Its failure is reported
  // and the records are stored all the same.
  thread_local bool t_retained = false;
  if (!t_retained) {
    t_retained = true;
    try {
      storage::RetainLogDates(*deps_.log_db, LastThreeLocalDates(deps_.now()));
    } catch (const std::exception& e) {
      Failure(std::string("log retention: ") + e.what());
    }
  }
  auto record = TJSONFunc::ParseJSONObject(text);
  if (!record) throw std::runtime_error("log record is not a JSON object");
  StoreLog(*record, text);
}

// `text` is the record's own text, as it is stored.
void RecordWorkers::StoreLog(const Json& record, const std::string& text) {
  if (!deps_.log_db) throw std::runtime_error("no log database");
  std::optional<std::string> data_type = std::string();  // a record without a type is stored with an empty one
  if (const Json* data = TJSONFunc::GetValue(record, "Data"))
    if (const Json* type = TJSONFunc::GetValue(data, "Type")) data_type = TJSONFunc::ValueText(*type);
  storage::AppendLog(*deps_.log_db, TGUIDFunc::GetGUID(), LocalStampOf(deps_.now()).log_time, data_type, text);
  // The record is stored: a failure to keep the bound is reported, not counted as its loss.
  try {
    log_bound_.Stored(*deps_.log_db, text.size());
  } catch (const std::exception& e) {
    Failure(std::string("log bound: ") + e.what());
  }
}

}  // namespace pv
