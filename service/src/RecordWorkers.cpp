#include "RecordWorkers.h"

#include "Database.h"
#include "pv/ByteFunc.h"
#include "ServiceStorage.h"

namespace pv {
namespace {

std::string Serialise(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json LogWrapper(const std::string& event, Json data) {
  Json record = Json::object();
  record["CallbackId"] = "Log";
  record["Event"] = event;
  record["Data"] = std::move(data);
  return record;
}

Json WithCallbackId(const Json& data, const char* kind) {
  Json record = data;
  if (record.is_object() && !record.contains("CallbackId")) record["CallbackId"] = kind;
  return record;
}

}  // namespace

// One kind's queue, counting what it holds so that Drain can wait for it.
class RecordWorkers::Queue {
 public:
  Queue(RecordWorkers& owner, std::string name, void (RecordWorkers::*handle)(std::string&))
      : owner_(owner),
        queue_(std::move(name), [this, handle](std::string& text) {
          try {
            (owner_.*handle)(text);
          } catch (const std::exception& e) {
            owner_.Failure(queue_.Worker().Name() + ": " + e.what());
          } catch (...) {
            owner_.Failure(queue_.Worker().Name() + ": unknown failure");
          }
          owner_.Done();
        }) {}

  bool Push(std::string text) {
    owner_.Added();
    if (queue_.Push(std::move(text))) return true;
    owner_.Done();
    return false;
  }
  void Stop() { queue_.Worker().Stop(); }

 private:
  RecordWorkers& owner_;
  TaskQueue<std::string> queue_;
};

RecordWorkers::RecordWorkers(Deps deps) : deps_(std::move(deps)), log_bound_(deps_.log_max_bytes) {
  if (!deps_.now) deps_.now = [] { return WallClock::now(); };
  monitoring_ = std::make_unique<Queue>(*this, "MonitoringWorker", &RecordWorkers::HandleMonitoring);
  trap_ = std::make_unique<Queue>(*this, "TrapWorker", &RecordWorkers::HandleTrap);
  log_ = std::make_unique<Queue>(*this, "LogWorker", &RecordWorkers::HandleLog);
}

RecordWorkers::~RecordWorkers() {
  Drain(std::chrono::seconds(10));
  monitoring_->Stop();
  trap_->Stop();
  log_->Stop();
}

void RecordWorkers::Added() {
  std::lock_guard lock(pending_mutex_);
  ++pending_;
}

void RecordWorkers::Done() {
  std::lock_guard lock(pending_mutex_);
  if (pending_ > 0) --pending_;
  if (pending_ == 0) pending_cv_.notify_all();
}

bool RecordWorkers::Drain(std::chrono::milliseconds deadline) {
  std::unique_lock lock(pending_mutex_);
  return pending_cv_.wait_for(lock, deadline, [this] { return pending_ == 0; });
}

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
  StoreLog(LogWrapper(source, LogData(type, message)));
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
  return AddLogRecord(Serialise(LogWrapper(event, std::move(data))));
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
  return AddMonitoringRecord(Serialise(record));
}

bool RecordWorkers::AddLogRecord(std::string text) {
  try {
    return log_->Push(std::move(text));
  } catch (...) {
    return false;
  }
}

bool RecordWorkers::AddTrapRecord(std::string text) {
  try {
    return trap_->Push(std::move(text));
  } catch (...) {
    return false;
  }
}

bool RecordWorkers::AddMonitoringRecord(std::string text) {
  try {
    return monitoring_->Push(std::move(text));
  } catch (...) {
    return false;
  }
}

void RecordWorkers::BridgeOnMonitor(const Json& data) { AddMonitoringRecord(Serialise(WithCallbackId(data, "Monitoring"))); }
void RecordWorkers::BridgeOnTrap(const Json& data) { AddTrapRecord(Serialise(WithCallbackId(data, "Trap"))); }
void RecordWorkers::BridgeOnLog(const Json& data) { AddLogRecord(Serialise(WithCallbackId(data, "Log"))); }

void RecordWorkers::HandleMonitoring(std::string& text) {
  IRecordPush* push = deps_.push ? deps_.push() : nullptr;
  if (!push || push->ConnectionCount() == 0) return;
  if (!deps_.monitoring_on || !deps_.monitoring_on()) return;
  auto record = TJSONFunc::ParseJSONObject(text);
  if (!record) throw std::runtime_error("monitoring record is not a JSON object");
  push->Broadcast(kCallbackChannel, "Monitoring", *record);
}

void RecordWorkers::HandleTrap(std::string& text) {
  IRecordPush* push = deps_.push ? deps_.push() : nullptr;
  if (!push || push->ConnectionCount() == 0) return;
  auto record = TJSONFunc::ParseJSONObject(text);
  if (!record) throw std::runtime_error("trap record is not a JSON object");
  push->Broadcast(kCallbackChannel, "Trap", *record);
}

void RecordWorkers::HandleLog(std::string& text) {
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
  StoreLog(*record);
}

void RecordWorkers::StoreLog(const Json& record) {
  if (!deps_.log_db) throw std::runtime_error("no log database");
  std::optional<std::string> data_type = std::string();  // a record without a type is stored with an empty one
  if (const Json* data = TJSONFunc::GetValue(record, "Data"))
    if (const Json* type = TJSONFunc::GetValue(data, "Type")) data_type = TJSONFunc::ValueText(*type);
  const std::string text = Serialise(record);
  storage::AppendLog(*deps_.log_db, TGUIDFunc::GetGUID(), LocalStampOf(deps_.now()).log_time, data_type, text);
  // The record is stored: a failure to keep the bound is reported, not counted as its loss.
  try {
    log_bound_.Stored(*deps_.log_db, text.size());
  } catch (const std::exception& e) {
    Failure(std::string("log bound: ") + e.what());
  }
}

}  // namespace pv
