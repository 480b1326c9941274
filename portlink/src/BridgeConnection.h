// A connection of the library: the transport-independent base (unique id,
// queues, callbacks, event records, RealCom set requests) and the TCP client
// connection to a device server with its connect, send and receive tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ChunkQueue.h"
#include "Resolver.h"
#include "Session.h"
#include "Socket.h"
#include "TraceWriter.h"
#include "portlink.h"
#include "pv/JSONFunc.h"
#include "pv/RealCom.h"
#include "pv/TaskWorker.h"

namespace pv::portlink {

enum class TBridgeWorkMode : uint8_t { wmTCPClient, wmTCPServer, wmUDP };

// A failure with the class name that the records carry beside the message.
struct TaskFailure {
  std::string class_name;
  std::string message;
};

// Lifetime of a connection: every thread, task hook, drain and callback of it
// holds a reference to it for as long as it runs, so it goes when its last holder
// lets go, on whichever thread that is; its destructor joins the threads it
// started that are not the caller's own (those are adopted, see AdoptThread).
class TBridgeConnection : public std::enable_shared_from_this<TBridgeConnection> {
 public:
  // Reads "UniqueID", "RealCom" and "WorkMode"; throws std::invalid_argument
  // with the message for a missing key or a "RealCom" text that is no Boolean.
  explicit TBridgeConnection(const Json& arg);
  virtual ~TBridgeConnection() = default;
  TBridgeConnection(const TBridgeConnection&) = delete;
  TBridgeConnection& operator=(const TBridgeConnection&) = delete;

  const std::string& UniqueID() const { return unique_id_; }
  bool RealCom() const { return real_com_; }
  TBridgeWorkMode WorkMode() const { return work_mode_; }
  bool BridgeOpened() const { return bridge_opened_; }
  bool Closed() const { return closed_; }
  virtual void SetBridgeOpened(bool value) { bridge_opened_ = value; }

  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual bool Connected() = 0;
  virtual void Trigger(const Json& arg) = 0;
  virtual void Test(const Json& arg) = 0;
  // Requests the connect task; `error_class` names the failure that made the caller ask.
  virtual void Connect(const std::string& error_class) = 0;

  // Takes the oldest received chunk; false when none waits.
  virtual bool Read(Bytes& chunk);
  // Queues a data chunk; false when the connection has no room for it (the
  // caller keeps it and tries again later).
  virtual bool Write(std::span<const uint8_t> bytes) = 0;
  // Queues a command, sent ahead of data; never refused.
  virtual void WriteCommand(std::span<const uint8_t> bytes) = 0;
  // Queues one SET command per key of the RealCom settings object; throws
  // std::runtime_error (RealComError for values outside the code table).
  void RealCom_SetRequest(const Json& arg);

  void RegReadEvent(PortlinkReceiveEvent event);
  void RegMonitorEvent(PortlinkRecordEvent event);
  void RegTrapEvent(PortlinkRecordEvent event);
  void RegLogEvent(PortlinkRecordEvent event);
  void RegConnectedEvent(PortlinkSocketEvent event);
  void RegDisconnectedEvent(PortlinkSocketEvent event);
  void ClearCallbacks();
  // From now on no callback starts; waits for the ones running on other threads,
  // except those of threads that are closing the connection themselves.
  void DisableCallbacks();

  // Marks the constructing thread as closing the connection while it lives: a
  // Free on another thread does not wait for this thread's callback or state
  // report, so closers never wait for each other.
  class Closer {
   public:
    explicit Closer(TBridgeConnection& connection);
    ~Closer();
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

   private:
    TBridgeConnection& connection_;
  };

  // Bounds the delivery of what the closed sessions still have to send: what a
  // device has not acknowledged `within` from now goes on record as lost. Called
  // after Close; an earlier bound stays.
  virtual void BoundDelivery(std::chrono::milliseconds within) = 0;
  // For a Free with such a bound: BoundDelivery, then waits until the closed
  // sessions have reached their device or given up and reported (the callbacks
  // are still registered).
  virtual void FinishDelivery(std::chrono::milliseconds within) = 0;
  // For the registry's Free: ends and joins the tasks (the calling thread's own
  // is adopted, to be joined at unload); the connection can no longer be opened.
  virtual void Retire() = 0;

 protected:
  bool HasMonitor() const { return has_monitor_; }
  bool HasRead() const { return has_read_; }
  void DoMonitor(const char* event, const char* type, const std::string& message);
  void DoLog(const char* source, const char* type, const std::string& message);
  // Trap data built by the caller; sent when a trap callback is registered.
  void DoTrap(const char* event, Json data);
  void InvokeRead(std::span<const uint8_t> chunk);
  void InvokeConnected();
  void InvokeDisconnected();
  // A read callback was registered or cleared.
  virtual void ReadEventChanged() {}

  // The reports that the connection came up or went down run as sections that
  // MarkClosed waits for, and none begins once the connection is closed: after
  // Close returns, nothing says the connection changed state.
  bool BeginStateReport();  // false when closed
  void EndStateReport();
  // Sets the closed flag and waits for a state report under way on another
  // thread, unless that thread is closing the connection too.
  void MarkClosed();
  // Ends a begun report however its body leaves.
  struct StateReportEnd {
    TBridgeConnection& connection;
    ~StateReportEnd() { connection.EndStateReport(); }
  };

  const std::string unique_id_;
  const bool real_com_;
  const TBridgeWorkMode work_mode_;
  std::atomic<bool> bridge_opened_{false};
  // A connection is closed until it is first opened: one that is to stay down
  // while its serial port is closed is not connected by a mere Connected() call.
  std::atomic<bool> closed_{true};
  ChunkQueue receive_queue_;

 private:
  // Runs `call` unless callbacks are off, counting it as running meanwhile.
  template <typename Fn>
  void Guarded(Fn&& call);
  void SendRecord(const PortlinkRecordEvent& event, const Json& record);

  mutable std::mutex callback_mutex_;
  std::condition_variable callback_cv_;
  PortlinkReceiveEvent on_receive_{};
  PortlinkRecordEvent on_monitor_{}, on_trap_{}, on_log_{};
  PortlinkSocketEvent on_connected_{}, on_disconnected_{};
  std::atomic<bool> has_monitor_{false}, has_read_{false};
  bool callbacks_off_ = false;
  std::vector<std::thread::id> in_callback_;  // one entry per running callback
  std::vector<std::thread::id> closers_;      // one entry per Closer
  bool reporting_ = false;                    // a state report is under way
  std::thread::id reporter_;
  // True when `id` is the calling thread or one that closes the connection.
  bool MayPassLocked(std::thread::id id) const;
};

// Library-wide setting: false until InitPortlinkParams turns it on; while false
// every new connection gets socket buffers of size 0.
extern std::atomic<bool> g_EnabledSystem_SNDBUF_RCVBUF;
// The folder of the connect-task traces.
std::filesystem::path TraceFolder();

class TBridgeTCPClient final : public TBridgeConnection {
 public:
  // Connect time-out when the caller gives none: one attempt fits the five-second
  // reconnection rhythm instead of the system's two-minute SYN retries.
  static constexpr int kDefaultConnectTimeoutMs = 5000;
  static constexpr int kReconnectPeriodMs = 5000;
  static constexpr int kMinReconnectWaitMs = 500;
  // Undelivered bytes beyond which reading stops (TCP then holds the peer back).
  // Writes are refused when the sessions hold too much (TSessionLine::Full): a
  // writer never waits, as one stalled peer must not hold back the writer's other
  // connections.
  static constexpr size_t kReceiveQueueLimit = 4u << 20;
  // A peer that takes no data for this long is treated as gone.
  static constexpr int kStallLimitMs = 30000;
  // A closed session's last data gives up on a peer that takes none of it for this long.
  static constexpr int kDrainStallMs = 2000;
  // How long a drain that gave up may take to settle its count and report it.
  static constexpr std::chrono::milliseconds kGiveUpMs{500};
  static constexpr const char* kClosedGracefully = "EIdConnClosedGracefully";

  // Also reads "IP", "Port", "BoundIP" (required), "ConnectTimeout" and the
  // keep-alive keys; throws std::invalid_argument, also for a keep-alive time or
  // interval beyond kMaxKeepAliveMs.
  static std::shared_ptr<TBridgeTCPClient> Create(const Json& arg);
  ~TBridgeTCPClient() override;

  void Open() override;
  void Close() override;
  bool Connected() override;
  void Trigger(const Json& arg) override;
  void Test(const Json&) override {}
  void Connect(const std::string& error_class) override;
  void SetBridgeOpened(bool value) override;
  bool Read(Bytes& chunk) override;
  bool Write(std::span<const uint8_t> bytes) override;
  void WriteCommand(std::span<const uint8_t> bytes) override;
  void BoundDelivery(std::chrono::milliseconds within) override;
  void FinishDelivery(std::chrono::milliseconds within) override;
  void Retire() override;

  const std::string& Host() const { return params_.host; }
  int Port() const { return params_.port; }
  int ConnectTimeout() const { return params_.timeout_ms; }
  const KeepAlive& KeepAliveSettings() const { return keep_alive_; }

 private:
  explicit TBridgeTCPClient(const Json& arg);
  std::shared_ptr<TBridgeTCPClient> Self();

  // Tasks.
  void Send();
  WorkerStep SendStep();
  void SendTaskEnded();
  void Receive();
  void ReceiveTaskMain();
  void ReceiveLoop(Bytes& buffer);
  void Deliver();
  void ReadEventChanged() override;
  void ConnectTaskMain(std::string error_class);
  void ConnectBody(std::string error_class, long task_id);
  // Ends the current task when no request came meanwhile; true: run again.
  bool EndConnectTask();
  // Starts a thread of the connection that holds a reference while it runs.
  template <typename Fn>
  std::thread StartThread(Fn body);

  // Sessions.
  std::shared_ptr<TSession> CurrentSession() const { return sessions_.Current(); }
  // Makes sure the drain task runs while closed sessions wait to be delivered.
  void StartDrain();
  // The drain task's body: delivers the closed sessions one after another, in
  // the order they were closed, and reads the lingering connections between.
  void DeliverClosedSessions();
  // One closed session: on its own connection, else on one made for it.
  void DeliverClosed(TSession& session);
  // A closed session that never connected gets a connection of its own: the one
  // of a connect attempt that completed after its Close, else one made now.
  SocketResult ConnectClosed(TSession& session);
  // Waits until no closed session waits (a new connection never stands beside
  // another at the device) and, in the same step, marks a connect attempt of the
  // connect task under way; false when the connection was closed meanwhile or a
  // closed session waits again.
  bool BeginAttempt();
  void EndAttempt();
  // Waits until no connect attempt of the connect task is under way, or the
  // connection is retired; true when none is.
  bool WaitNoAttempt();
  // Accepted bytes that did not reach the device: a "SocketLostData" monitor
  // record and a log record, each with the count.
  void ReportLost(size_t bytes, const std::string& why);

  // The TCP client.
  std::shared_ptr<SocketHandle> CurrentSocket() const;
  bool ClientConnected() const;
  // Shuts the current session's socket down (waking its users); what it had not
  // sent or the device had not acknowledged is reported lost.
  void DropSocket();
  void TCPClientConnected();
  void TCPClientDisconnected();
  // ReportUp gives the socket that has just connected (none: the current session
  // keeps its own) to the current session and reports it up. kClosed: the
  // connection was closed meanwhile; kLater: a session closed meanwhile waits to
  // be delivered first. Either way that session gets the socket when it still
  // needs a connection of its own, else the socket is shut.
  enum class Up { kYes, kClosed, kLater };
  Up ReportUp(std::shared_ptr<SocketHandle> connected);
  void ReportDown();
  Json StateTrap(bool connected) const;
  SocketResult SendChunk(SocketHandle* socket, std::span<const uint8_t> chunk, size_t& sent);
  // A write that finds nothing queued and nothing being sent goes out on the
  // caller's thread without waiting; the rest of it goes out next, on the same
  // socket. False: queue it all.
  bool TrySendDirect(TSession& session, std::span<const uint8_t> bytes);

  // Waits up to `ms` unless the connection is closed; true when closed.
  bool WaitClosedFor(int ms);
  // The wait between connect attempts: also ends when the host opens the
  // connection again (a connect task that outlived a Close serves the reopened
  // connection and tries at once instead of in the next five-second slot).
  void WaitBeforeNextAttempt(int ms);
  void WakeWaiters();
  void Trace(const std::string& text);

  ConnectParams params_;
  KeepAlive keep_alive_;
  realcom::SplitEscapeRepair repair_;  // receive task only
  std::atomic<bool> connected_{false};
  std::atomic<bool> retired_{false};
  std::atomic<bool> reopened_{false};
  int wake_fd_ = -1;  // readable while closed: abandons a connect attempt
  int read_wake_fd_ = -1;  // signalled when a read callback is registered
  int retire_fd_ = -1;  // readable once retired: abandons a delivery's connect
  bool attempted_ = false;  // a connect has been tried (connect task only)
  // The lookup of the host's name, kept between attempts (connect task only).
  LookupHold lookup_hold_;

  // The sessions in their order (its lock is taken after task_mutex_ and
  // wait_mutex_, never before either); what a session holds is guarded by the
  // session itself.
  TSessionLine sessions_;
  // Delivered connections whose device has not ended its side, read by the
  // drain task between deliveries.
  TLingering lingering_;

  // The waits of the tasks (between attempts, for room, for the drain, for a
  // connect attempt), woken by WakeWaiters.
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::atomic<int> waiters_{0};  // threads in a wait on wait_cv_
  // The connect task has a connect under way whose socket is not yet the current
  // session's or shut: a delivery connects only after it (one connection at the
  // device at a time).
  bool attempting_ = false;  // under wait_mutex_

  // The threads of the tasks and their bookkeeping: at most one of each kind.
  mutable std::mutex task_mutex_;
  std::thread connect_thread_, receive_thread_, drain_thread_;
  bool connect_running_ = false, receive_running_ = false, drain_running_ = false;
  bool connect_requested_ = false;
  std::unique_ptr<TWriteLogThread> trace_;

  TaskWorker send_worker_;  // last: stops before the members it uses go
};

}  // namespace pv::portlink
