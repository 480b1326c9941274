// One kind of pushed record (monitoring or trap): a bounded queue served by one
// worker that hands each record, in order, to the front end's callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "portdeck.h"
#include "pv/TaskWorker.h"

namespace pv::portdeck {

class RecordDelivery {
 public:
  static constexpr size_t kDefaultMaxQueued = 10000;

  explicit RecordDelivery(std::string name, size_t max_queued = kDefaultMaxQueued);
  ~RecordDelivery();
  RecordDelivery(const RecordDelivery&) = delete;
  RecordDelivery& operator=(const RecordDelivery&) = delete;

  // Replaces the callback (NULL function: records are taken and dropped). Returns
  // once no call of an earlier callback runs, unless called from inside one.
  void SetCallback(PortdeckRecordFn function, void* context);

  // Queues one record while the kind accepts records. False when it does not, or
  // when the queue is full (the record is dropped and counted).
  bool Add(std::string record);

  // Accepting records starts with a connect and ends with a disconnect.
  void Accept(bool on);
  // Waits until every queued record has been handed on and no call runs. From
  // inside this kind's own callback it only stops later calls from starting.
  void Drain();

  size_t Dropped() const { return dropped_.load(); }
  bool OnWorkerThread() { return queue_.Worker().OnWorkerThread(); }

 private:
  void Deliver(std::string& record);

  const size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable changed_;
  PortdeckRecordFn function_ = nullptr;
  void* context_ = nullptr;
  uint64_t generation_ = 0;       // bumped by every SetCallback
  uint64_t call_generation_ = 0;  // generation of the callback being called
  bool in_call_ = false;
  bool accepting_ = false;
  bool cut_ = false;              // a drain from inside the callback: deliver nothing more
  size_t pending_ = 0;            // queued plus being handed on
  std::atomic<size_t> dropped_{0};
  TaskQueue<std::string> queue_;  // last: its worker stops before the state above goes
};

}  // namespace pv::portdeck
