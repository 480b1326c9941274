// The monitoring, trap and log records of the service: how they are built, the
// three queues with their on-demand workers, the push of trap and monitoring
// records to the management clients and the storing of log records with three
// calendar days kept.
//
// A producer never waits: it builds the record's text once and queues it. The
// kind of a record is fixed by the entry it comes through, not by a "CallbackId"
// it may already carry. Each queue holds a bounded number of bytes; what does
// not fit is dropped and counted, and a record of the kind reports the count in
// the place of the gap (see RecordQueue.h). Monitoring and trap records drop
// their oldest: a live view and the latest connection states matter most, and a
// client that missed some states learns of it before the newer ones. Log records
// drop their newest: the beginning of a burst (its cause) stays in the log, and
// the loss record follows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "IBridgeService.h"
#include "LocalTime.h"
#include "LogBounds.h"
#include "pv/RecordQueue.h"
#include "pv/TaskWorker.h"

namespace pv {

class Database;

inline constexpr const char* kCallbackChannel = "CallBackBase";

// What each queue may hold, in bytes of record text (docs/service.md): room for
// a few dozen of the largest records (a 64 KiB chunk of port data written as hex
// text takes about 200 KB).
inline constexpr size_t kMonitoringQueueBytes = 4 * 1024 * 1024;
inline constexpr size_t kTrapQueueBytes = 1024 * 1024;
inline constexpr size_t kLogQueueBytes = 4 * 1024 * 1024;

class RecordWorkers {
 public:
  struct Deps {
    Database* log_db = nullptr;                    // where log records go
    std::function<IRecordPush*()> push;            // may give null: nothing is pushed
    std::function<bool()> monitoring_on;           // some bridge has monitoring on
    std::function<WallClock::time_point()> now;    // defaults to the system clock
    // A record that could not be stored or pushed (not while nobody listens).
    std::function<void(const std::string&)> on_failure;
    size_t monitoring_bytes = kMonitoringQueueBytes;
    size_t trap_bytes = kTrapQueueBytes;
    size_t log_bytes = kLogQueueBytes;
    int64_t log_max_bytes = kLogMaxBytes;  // the log's rows take at most this (LogBounds.h)
  };
  enum class Kind { kMonitoring, kTrap, kLog };

  explicit RecordWorkers(Deps deps);
  // Takes every queued record first (Drain), then ends the workers.
  ~RecordWorkers();
  RecordWorkers(const RecordWorkers&) = delete;
  RecordWorkers& operator=(const RecordWorkers&) = delete;

  // {"CallbackId":"Log","Event":source,"Data":{"Type","DateTime","Date","Time","Message"}}
  void AddLog(const std::string& source, const std::string& type, const std::string& message);
  bool AddLogData(const std::string& event, Json data);
  // As AddLog, but stored at once on the calling thread, past the queue: for
  // what the log database reports while its lock is held. Throws when it fails.
  void StoreLogNow(const std::string& source, const std::string& type, const std::string& message);
  // Data gets "DateTime", "Date", "Time", then what `fill` adds. The record is
  // queued also when `fill` throws; the failure then goes on to the caller.
  bool AddMonitoring(const std::string& data_class, const std::string& event,
                     const std::function<void(Json& data)>& fill);
  bool AddMonitoringData(const std::string& data_class, const std::string& event, Json data);

  // Records that a bridge reports: "CallbackId" is appended when missing.
  void BridgeOnMonitor(const Json& data);
  void BridgeOnTrap(const Json& data);
  void BridgeOnLog(const Json& data);

  // Waits until every record queued so far has been handled (bounded).
  // False when the deadline passed first.
  bool Drain(std::chrono::milliseconds deadline);

  // The data object's time pairs from one reading of the clock.
  Json StampedData();

  // Bytes waiting in a kind's queue, and the records it dropped so far.
  size_t QueuedBytes(Kind kind) const;
  uint64_t Dropped(Kind kind) const;

 private:
  class Queue;
  Queue& QueueOf(Kind kind) const;
  // Queues the record's text (made once), or drops and counts what its queue
  // says; true when it was queued.
  bool Add(Kind kind, std::string text);
  bool AddFromBridge(Kind kind, const Json& record, std::string_view callback_id);
  void HandleLog(const std::string& text);
  void StoreLog(const Json& record, const std::string& text);
  Json LogData(const std::string& type, const std::string& message);
  void HandleTrap(const std::string& text);
  void HandleMonitoring(const std::string& text);
  void Failure(const std::string& text);

  Deps deps_;
  std::unique_ptr<Queue> monitoring_;
  std::unique_ptr<Queue> trap_;
  std::unique_ptr<Queue> log_;
  LogBound log_bound_;
};

}  // namespace pv
