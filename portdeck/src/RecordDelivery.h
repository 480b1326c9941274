// One kind of pushed record (monitoring or trap): a queue bounded in bytes,
// served by one worker that hands each record, in order, to the front end's
// callback.
//
// The rules of the front end's record callbacks, for both kinds:
// - A callback may call any function of the library. A call made on the thread
//   of a running record callback, of either kind, never waits for a callback:
//   SetCallback and Stop only cut there (no later call starts) and return.
// - From any other thread SetCallback returns once no call of an earlier
//   callback runs, and Stop once no call runs.
// - When the queue is full the oldest records give way; the front end gets one
//   loss record, in the shape of the service's own, in the place of each gap.
// - Stop ends delivery until the next Start: once it has returned no call
//   starts, and what was queued is dropped and counted; the count reaches the
//   front end as a loss record when delivery starts again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "portdeck.h"
#include "pv/Protocol.h"
#include "pv/RecordQueue.h"
#include "pv/TaskWorker.h"

namespace pv::portdeck {

class RecordDelivery {
 public:
  // What one kind holds at most: as much as the service lets wait for one
  // registration of a client.
  static constexpr size_t kMaxQueuedBytes = protocol::kMaxPushBytes;
  static_assert(kMaxQueuedBytes == PORTDECK_MAX_QUEUED_BYTES && RecordQueue::kEntryCost == 64,
                "portdeck.h states the bound");

  // `kind`: the callback id, "Monitoring" or "Trap".
  explicit RecordDelivery(std::string kind, size_t max_bytes = kMaxQueuedBytes);
  ~RecordDelivery();
  RecordDelivery(const RecordDelivery&) = delete;
  RecordDelivery& operator=(const RecordDelivery&) = delete;

  // Replaces the callback (NULL function: records are taken and dropped).
  void SetCallback(PortdeckRecordFn function, void* context);
  // Queues one record; never waits.
  void Add(std::string record);
  // Delivery starts with a connect and ends with a disconnect.
  void Start();
  void Stop();

  // Records dropped so far (queue full, or discarded by Stop).
  uint64_t Dropped();

 private:
  // True on the thread of a running record callback, of either kind.
  static bool OnCallbackThread();
  WorkerStep Step();
  // Hands one text to the callback; false when delivery was stopped meanwhile.
  bool Call(std::unique_lock<std::mutex>& lock, const std::string& text);

  const std::string kind_;
  std::mutex mutex_;
  std::condition_variable changed_;
  RecordQueue queue_;
  PortdeckRecordFn function_ = nullptr;
  void* context_ = nullptr;
  uint64_t generation_ = 0;       // bumped by every SetCallback
  uint64_t call_generation_ = 0;  // generation of the callback being called
  bool in_call_ = false;
  bool delivering_ = false;
  TaskWorker worker_;  // last: its thread ends before the state above goes
};

}  // namespace pv::portdeck
