// A connection of the library: the transport-independent base (unique id,
// queues, callbacks, event records, RealCom set requests) and the TCP client
// connection to a device server with its connect, send and receive tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Socket.h"
#include "TraceWriter.h"
#include "portlink.h"
#include "pv/JSONFunc.h"
#include "pv/RealCom.h"
#include "pv/TaskWorker.h"

namespace pv::portlink {

using Bytes = std::vector<uint8_t>;

enum class TBridgeWorkMode : uint8_t { wmTCPClient, wmTCPServer, wmUDP };

// A queue of byte chunks with a count of the bytes it holds.
class ChunkQueue {
 public:
  void Push(Bytes chunk);
  std::optional<Bytes> Pop();
  void Clear();
  // Empties the queue and hands its chunks over, oldest first.
  std::deque<Bytes> TakeAll();
  // Gives the storage back when nothing is queued (an idle queue's memory lives
  // only as long as its task while ActiveDataQueueMgr is on).
  void ReleaseIfEmpty();
  size_t ByteCount() const;
  bool Empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Bytes> chunks_;
  size_t bytes_ = 0;
};

// A failure with the class name that the records carry beside the message.
struct TaskFailure {
  std::string class_name;
  std::string message;
};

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
  virtual bool Write(std::span<const uint8_t> bytes);
  virtual void WriteCommand(std::span<const uint8_t> bytes);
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
  // From now on no callback starts; waits for the ones running on other threads.
  void DisableCallbacks();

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

  const std::string unique_id_;
  const bool real_com_;
  const TBridgeWorkMode work_mode_;
  std::atomic<bool> bridge_opened_{false};
  // A connection is closed until it is first opened: one that is to stay down
  // while its serial port is closed is not connected by a mere Connected() call.
  std::atomic<bool> closed_{true};
  ChunkQueue command_queue_;
  ChunkQueue send_queue_;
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
  // Undelivered bytes beyond which reading stops (TCP then holds the peer back),
  // and queued data bytes beyond which a write is refused (a writer never waits:
  // one stalled peer must not hold back the writer's other connections).
  static constexpr size_t kReceiveQueueLimit = 4u << 20;
  static constexpr size_t kSendQueueLimit = 4u << 20;
  // A peer that takes no data for this long is treated as gone.
  static constexpr int kStallLimitMs = 30000;
  // A closed session's last data gives up on a peer that takes none of it for this long.
  static constexpr int kDrainStallMs = 2000;
  static constexpr const char* kClosedGracefully = "EIdConnClosedGracefully";

  // Also reads "IP", "Port", "BoundIP" (required), "ConnectTimeout" and the
  // keep-alive keys; throws std::invalid_argument.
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
  void Retire() override;

  const std::string& Host() const { return params_.host; }
  int Port() const { return params_.port; }
  int ConnectTimeout() const { return params_.timeout_ms; }
  const KeepAlive& KeepAliveSettings() const { return keep_alive_; }

 private:
  explicit TBridgeTCPClient(const Json& arg);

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

  // The TCP client.
  std::shared_ptr<SocketHandle> CurrentSocket() const;
  bool ClientConnected() const;
  // Shuts the socket down (waking its users); true when it was connected.
  bool DropSocket();
  void TCPClientConnected();
  void TCPClientDisconnected();
  // The connect task's reports that the connection came up or went down run as
  // sections that Close waits for, and none starts once the connection is
  // closed: after Close returns, nothing says the connection changed state.
  // ReportUp stores the socket that has just connected (none: the current one);
  // false when closed.
  bool ReportUp(std::shared_ptr<SocketHandle> connected);
  void ReportDown();
  bool BeginStateReport();
  void EndStateReport();
  // Ends a begun report however its body leaves.
  struct StateReportEnd {
    TBridgeTCPClient& client;
    ~StateReportEnd() { client.EndStateReport(); }
  };
  Json StateTrap(bool connected) const;
  SocketResult SendChunk(SocketHandle* socket, std::span<const uint8_t> chunk);
  // A write that finds nothing queued and nothing being sent goes out on the
  // caller's thread without waiting; the rest of it is queued. False: queue it all.
  bool TrySendDirect(std::span<const uint8_t> bytes, bool command);

  // The data a session queued before its Close, still to go out on that
  // session's socket, which is shut down once the peer has it.
  struct Drain {
    std::shared_ptr<SocketHandle> socket;
    std::deque<Bytes> chunks;
  };
  void StartDrain(Drain drain);
  void DrainTaskMain();
  // Ends early when the peer stalls, the socket fails or the drains are stopped.
  void RunDrain(Drain& drain);
  // Ends every drain at once, dropping what is left, and joins the drain thread.
  void StopDrains();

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

  std::mutex report_mutex_;
  std::condition_variable report_cv_;
  bool reporting_ = false;
  std::thread::id reporter_;

  mutable std::mutex socket_mutex_;
  std::shared_ptr<SocketHandle> socket_;
  bool attempted_ = false;  // a connect has been tried (the client has a socket layer)

  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::atomic<int> waiters_{0};  // threads in a wait on wait_cv_

  // Held while a chunk is taken off a queue and sent: keeps the order of the
  // send task and of direct sends.
  std::mutex send_mutex_;

  std::mutex drain_mutex_;
  std::deque<Drain> drains_;
  std::shared_ptr<SocketHandle> draining_;  // the drain under way
  bool drain_running_ = false;
  std::atomic<bool> drains_stopped_{false};
  std::thread drain_thread_;

  mutable std::mutex task_mutex_;
  std::thread connect_thread_, receive_thread_;
  std::thread::id connect_tid_, receive_tid_;
  bool connect_running_ = false, receive_running_ = false;
  bool connect_requested_ = false;
  std::unique_ptr<TWriteLogThread> trace_;

  TaskWorker send_worker_;  // last: stops before the members it uses go
};

}  // namespace pv::portlink
