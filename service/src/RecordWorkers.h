// The monitoring, trap and log records of the service: how they are built, the
// three queues with their on-demand workers, the push of trap and monitoring
// records to the management clients and the storing of log records with three
// calendar days kept.
//
// A producer never waits: it builds the record's text and queues it. The kind of
// a record is fixed by the entry it comes through, not by a "CallbackId" it may
// already carry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "IBridgeService.h"
#include "LocalTime.h"
#include "LogBounds.h"
#include "pv/TaskWorker.h"

namespace pv {

class Database;

inline constexpr const char* kCallbackChannel = "CallBackBase";

class RecordWorkers {
 public:
  struct Deps {
    Database* log_db = nullptr;                    // where log records go
    std::function<IRecordPush*()> push;            // may give null: nothing is pushed
    std::function<bool()> monitoring_on;           // some bridge has monitoring on
    std::function<WallClock::time_point()> now;    // defaults to the system clock
    // A record that could not be stored or pushed (not while nobody listens).
    std::function<void(const std::string&)> on_failure;
    int64_t log_max_bytes = kLogMaxBytes;  // the log's rows take at most this (LogBounds.h)
  };

  explicit RecordWorkers(Deps deps);
  // Takes every queued record first (Drain), then ends the workers.
  ~RecordWorkers();
  RecordWorkers(const RecordWorkers&) = delete;
  RecordWorkers& operator=(const RecordWorkers&) = delete;

  // {"CallbackId":"Log","Event":source,"Data":{"Type","DateTime","Date","Time","Message"}}
  void AddLog(const std::string& source, const std::string& type, const std::string& message);
  // As AddLog, but stored at once on the calling thread, past the queue: for
  // what the log database reports while its lock is held. Throws when it fails.
  void StoreLogNow(const std::string& source, const std::string& type, const std::string& message);
  bool AddLogData(const std::string& event, Json data);
  // Data gets "DateTime", "Date", "Time", then what `fill` adds. The record is
  // queued also when `fill` throws; the failure then goes on to the caller.
  bool AddMonitoring(const std::string& data_class, const std::string& event,
                     const std::function<void(Json& data)>& fill);
  bool AddMonitoringData(const std::string& data_class, const std::string& event, Json data);

  bool AddLogRecord(std::string text);
  bool AddTrapRecord(std::string text);
  bool AddMonitoringRecord(std::string text);

  // Records that a bridge reports: "CallbackId" is appended when missing.
  void BridgeOnMonitor(const Json& data);
  void BridgeOnTrap(const Json& data);
  void BridgeOnLog(const Json& data);

  // Waits until every record queued so far has been handled (bounded).
  // False when the deadline passed first.
  bool Drain(std::chrono::milliseconds deadline);

  // The data object's time pairs from one reading of the clock.
  Json StampedData();

 private:
  class Queue;
  void HandleLog(std::string& text);
  void StoreLog(const Json& record);
  Json LogData(const std::string& type, const std::string& message);
  void HandleTrap(std::string& text);
  void HandleMonitoring(std::string& text);
  void Failure(const std::string& text);
  void Added();
  void Done();

  Deps deps_;
  LogBound log_bound_;
  std::mutex pending_mutex_;
  std::condition_variable pending_cv_;
  size_t pending_ = 0;
  std::unique_ptr<Queue> monitoring_;
  std::unique_ptr<Queue> trap_;
  std::unique_ptr<Queue> log_;
};

}  // namespace pv
