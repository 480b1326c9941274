// One virtual serial port on a pseudo-terminal (see PtyPort.cpp); made and
// watched by the pty port bus.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "pv/PtyPortBus.h"

namespace pv {

class PtyNodeWatch;

class PtyPort final : public IVirtualPort, public std::enable_shared_from_this<PtyPort> {
 public:
  PtyPort(asio::io_context& context, std::string name, std::string link_path);
  ~PtyPort() override;

  // Makes the pty with the port's initial settings; the link comes later.
  void Open(const PtyPortSettings& settings);
  // Has the bus's watch report every open and close of the slave node.
  void Watch(std::shared_ptr<PtyNodeWatch> watch);
  int WatchDescriptor() const { return node_; }
  const std::string& SlavePath() const { return slave_path_; }
  // Changed and read under the bus's lock (or once the port has left the bus).
  const std::string& LinkPath() const { return link_path_; }
  void SetLinkPath(std::string path) { link_path_ = std::move(path); }
  // The link is still ours: a symbolic link to our slave node.
  bool LinkIsOurs() const;
  // Leaves the bus (on any thread): the link goes at once, the descriptors with
  // the last user.
  void Detach();
  // The node's reports taken from the watch, in order (main loop); `lost`: the
  // kernel dropped reports, any may have been this port's.
  void OnNodeEvents(const std::vector<uint32_t>& masks, bool lost);

  // IVirtualPort
  const std::string& Name() const override { return name_; }
  uint64_t Subscribe(VirtualPortEvents events) override;
  void Unsubscribe(uint64_t token) override;
  bool IsCreated() const override { return created_; }
  bool IsOpened() const override { return live_ != kNoSession; }
  SessionId Session() const override { return live_; }
  std::string PortOpenAppPath() const override;
  int32_t PortOpenAppId() const override;
  int32_t Baudrate() const override;
  void SetBaudrate(int32_t value) override;
  int32_t Databits() const override;
  void SetDatabits(int32_t value) override;
  int32_t Parity() const override;
  void SetParity(int32_t value) override;
  int32_t StopBits() const override;
  void SetStopBits(int32_t value) override;
  // A pty has no modem lines and no break, and no baud-rate pacing.
  bool SetCTS(bool) override { return false; }
  bool SetDSR(bool) override { return false; }
  bool SetDCD(bool) override { return false; }
  bool SetRING(bool) override { return false; }
  bool SetBreak(bool) override { return false; }
  bool SetStrictBaudrate(bool) override { return false; }
  void ResumeRead() override;
  size_t Read(std::span<uint8_t> buffer) override;
  size_t HangUp() override;
  size_t Write(SessionId session, std::span<const uint8_t> data, std::chrono::milliseconds max_wait,
               const std::function<bool()>& cancel) override;

 private:
  // What waits for the bridge, in the order the application did it.
  struct Segment {
    enum class Kind { kOpen, kBytes, kBaud, kLine, kClose } kind;
    SessionId session;
    std::vector<uint8_t> bytes;  // kBytes
    size_t offset = 0;           // of bytes taken
    int32_t baud = 0, stop = 0, parity = 0, bits = 0;  // kOpen, kBaud, kLine
    size_t Cost() const;  // against the outbox's bounds
  };

  // ---- sessions (main loop)
  // False when the rest of the reports waits for the next turn (put back).
  bool ActOnReports(std::vector<uint32_t> masks, bool lost);
  void NoteOwnReportsRead();
  void ForgetDroppedOwnReports(const std::vector<uint32_t>& masks);
  bool IsOwnOpen(const std::vector<uint32_t>& masks, size_t i) const;
  enum class Held { kNo, kYes, kUndecided };
  Held StillHeld(std::vector<uint32_t>& masks, size_t i);
  // Takes the reports read since the batch was taken, once per batch.
  bool ReadOn(std::vector<uint32_t>& more);
  void BeginSession();
  void EndSession();
  void EndHeldSession();
  // Tells the close of the session that ended last; `read_tail`: after what
  // the pty still holds of it.
  void FinishClose(bool read_tail);
  void Reconcile(bool lost);
  void TellSessionThatCameAndWent(bool surely);
  bool SlaveHeld() const;
  // This port's opens or closes are reported and not yet acted on (any thread).
  bool ReportsPending();
  std::vector<uint8_t> ReadTail();
  // The layer's own open at a session's end: clears exclusive use and, with
  // `flush`, returns the bytes written for the session and not read.
  std::vector<uint8_t> ResetSlave(bool flush);
  void RestrictSlave(const std::string& group);

  // ---- towards the bridge (main loop)
  void Push(Segment segment);
  void AppendBytes(SessionId session, std::vector<uint8_t> bytes);
  // Removes the session's open and settings when nothing else of it waits.
  bool DropIfEmpty(SessionId session);
  size_t OutboxBytes();
  void DropOutbox();
  void ArmRead();
  void OnReadable();
  void DeliverPending();
  void Deliver(const Segment& mark);
  void SetModemOutputs(bool on);
  std::unique_lock<std::mutex> LockDispatch();
  template <typename F>
  void Dispatch(F&& call);

  // ---- settings
  bool CheckSettings();
  void PollSettings();
  // Waits (write_mutex_ held) until the port changes or `deadline`; false when
  // the writer is to give up.
  bool WaitForWriters(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& cancel);
  template <typename F>
  void ApplyReport(F&& change);
  void ForgetUnanswered();
  int FindHolder() const;
  // Cancels the wait on the master and the settings poll.
  void StopReading();
  void StopWatching();

  asio::io_context& context_;
  const std::string name_;  // as first made; the link follows later spellings
  std::string link_path_;
  std::string slave_path_;
  asio::posix::stream_descriptor master_;
  int master_fd_ = -1;  // master_'s, for the threads that write and ask
  asio::steady_timer poll_timer_;
  std::shared_ptr<PtyNodeWatch> watch_;
  std::atomic<int> node_{-1};  // the slave node's watch descriptor
  std::atomic<bool> created_{true};

  // The session that holds the port now; changed under write_mutex_, so that a
  // write for a session never lands after its end.
  std::atomic<SessionId> live_{kNoSession};
  std::mutex write_mutex_;
  std::condition_variable write_cv_;  // told when live_ changes and when reports were acted on
  bool written_ = false;              // bytes went to the slave in the live session

  // Main loop only.
  SessionId last_session_ = kNoSession;
  SessionId told_ = kNoSession;  // the session last reported opened and not yet closed
  // Ended while the outbox was at its cap: its close is told once there is
  // room, after what the pty still held of it, or at the next open.
  SessionId closing_ = kNoSession;
  // Descriptors of the slave that applications hold, as the reports count
  // them: a session lasts while any is open.
  int holders_ = 0;
  // Our own opens of the node (flushes): seen in reads after they were made.
  int own_opens_made_ = 0, own_closes_made_ = 0, own_opens_ = 0, own_closes_ = 0;
  // Closes still to be reported of a session that ended when nobody held the
  // port any more (the kernel was asked first): they change nothing.
  int closes_due_ = 0;
  // Opens counted because the port was found held before they were reported:
  // their reports, should they come while the session lasts, count no more.
  int unreported_opens_ = 0;
  bool own_open_taken_ = false;  // the reports acted on in this turn held one of our opens
  // The last open acted on was taken for ours, and no session began since: an
  // application's open may be merged into it.
  bool own_open_last_ = false;
  bool may_read_on_ = false;  // the batch acted on may still take later reports
  // Reports were dropped, and the port has not asked the kernel since.
  bool lost_since_reconciled_ = false;
  bool reading_ = false;  // a wait on the master is armed
  bool paused_ = false;   // the bridge had no room; waits for ResumeRead
  std::chrono::milliseconds poll_interval_{50};
  bool modem_outputs_ = false;

  mutable std::mutex settings_mutex_;
  int32_t baudrate_ = 9600;
  int32_t databits_ = 8;
  int32_t parity_ = 0;
  int32_t stop_bits_ = 0;
  // The application's latest rate and stop bits told to the bridge, until a
  // device report echoes them (0 and -1: none).
  int32_t unanswered_baudrate_ = 0;
  int32_t unanswered_stop_bits_ = -1;

  std::mutex outbox_mutex_;
  std::deque<Segment> outbox_;
  size_t outbox_bytes_ = 0;  // what the outbox holds and the bridge has not taken (Segment::Cost)

  std::mutex dispatch_mutex_;  // held while a handler runs
  std::atomic<std::thread::id> dispatching_{};
  std::mutex events_mutex_;
  std::shared_ptr<const VirtualPortEvents> events_;
  uint64_t token_ = 0;
};

}  // namespace pv
