// The bridge between one virtual serial port and its network clients: the
// configuration, the clients on the socket library, the queues, the two worker
// tasks, the RealCom framing and the records. TBridge knows no port: every line
// operation is virtual and implemented by TBridgeAX (BridgeAXUtils.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pv/ClientBacklog.h"
#include "pv/Portlink.h"
#include "pv/SVCInterfaces.h"
#include "pv/TaskWorker.h"

namespace pv {

inline size_t ByteSizeOf(const TBytes& item) { return item.size(); }
// A mark or setting carries no data and counts as kControlCost.
inline size_t ByteSizeOf(const TBridgeTransData& item) {
  return item.PortOpened || item.Setting ? kControlCost : item.Data.size();
}

// A multi-producer queue with one consumer (its worker task) that counts the
// bytes it holds, so that its producers can be held to a bound.
template <typename T>
class TBridgeTransQueue {
 public:
  void Push(T item) {
    std::lock_guard lock(mutex_);
    bytes_ += ByteSizeOf(item);
    items_.push_back(std::move(item));
  }
  // Puts back what its consumer could not finish, ahead of everything queued.
  void PushFront(T item) {
    std::lock_guard lock(mutex_);
    bytes_ += ByteSizeOf(item);
    items_.push_front(std::move(item));
  }
  bool TryPop(T& item) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= ByteSizeOf(item);
    return true;
  }
  bool Empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }
  size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Without the lock (sequentially consistent): a producer that stops at the
  // bound and its consumer that makes room always see each other's step.
  size_t Bytes() const { return bytes_.load(); }
  // Gives the storage back while the queue is empty (the idle-queue rule).
  void ReleaseIfEmpty() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) std::deque<T>().swap(items_);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::atomic<size_t> bytes_{0};
};

class TBridge;

// One network client: the bridge's handle on one socket library connection,
// named "TCPCLIENT_<port name>_<host>:<port>".
class TBridgeTCPClient : public IBridgeClient {
 public:
  TBridgeTCPClient(TBridge& owner, std::shared_ptr<IPortlink> portlink);
  ~TBridgeTCPClient() override;  // closes the connection for good
  TBridgeTCPClient(const TBridgeTCPClient&) = delete;
  TBridgeTCPClient& operator=(const TBridgeTCPClient&) = delete;

  bool RealCom = false;
  std::string Host;
  int32_t Port = 0;
  std::string BoundIP;
  int32_t ConnectTimeout = 0;
  bool KeepAliveEnabled = true;
  int32_t KeepAliveTime = 30000;
  int32_t KeepAliveInterval = 100;
  bool DisconnectWhenSerialPortClosed = false;

  std::string UniqueID() const;
  // Opens through OpenExt; `reg` (may be empty) registers the owner's callbacks
  // before the client's own read, connected and disconnected callbacks.
  void Open(const std::function<void(TBridgeTCPClient&)>& reg);
  // Frees the connection; what it still has to send gets `deliver_within` to
  // reach the device before the rest goes on record (0: dropped at once).
  void Close(std::chrono::milliseconds deliver_within = std::chrono::milliseconds(0));
  // Opens the connection again, as of an application's open of the port.
  void Connect();
  // Ends the connection's session; what it still has to send gets
  // `deliver_within` (0: the library's own limits) to reach the device before
  // the rest goes on record.
  void Disconnect(std::chrono::milliseconds deliver_within = std::chrono::milliseconds(0));
  bool WriteBytes(std::span<const uint8_t> bytes);
  bool WriteCommand(std::span<const uint8_t> bytes);
  // Hands a trigger object to the library under this client's own id.
  void Trigger(const std::string& json);
  TBytes ReadBytes();
  void RegMonitorEvent(PortlinkMonitorEvent event);
  void RegTrapEvent(PortlinkTrapEvent event);
  void RegLogEvent(PortlinkLogEvent event);

  // IBridgeClient
  std::string GetHost() const override { return Host; }
  int32_t GetPort() const override { return Port; }
  bool GetRealCom() const override { return RealCom; }
  bool Connected() override;
  bool GetClosed() const override { return closed_.load(); }

  // The JSON text that Open hands to OpenExt.
  std::string OpenJson() const;

  // Data may be handed to the connection: it is up, or an application's open
  // has just started it (the socket library keeps what comes before it is up).
  bool TakesData();

  // The port-to-network stream towards this client. Take hands one item to the
  // connection: data and settings (only RealCom clients are handed them)
  // through its data queue, a mark as the trigger and the connection
  // change of ApplyPortOpened. False when the connection refuses (its send queue
  // is full). What it refuses waits in its backlog, owned here and served by
  // whoever serves the bridge's port-to-network direction.
  bool Take(TStreamItem::Kind kind, std::span<const uint8_t> bytes, bool opened);
  bool Take(const TStreamItem& item) { return Take(item.kind, item.bytes, item.opened); }
  TClientBacklog& Backlog() { return backlog_; }
  size_t BacklogSize() const { return backlog_.Bytes(); }
  // Tells the connection that the application opened or closed the port.
  void ApplyPortOpened(bool opened);

 private:
  static bool SocketOnRead(void* context, const uint8_t* bytes, uint32_t length, const char* json);
  static void SocketOnConnected(void* context, const char* json);
  static void SocketOnDisconnected(void* context, const char* json);
  static void Registration(void* context);
  void TriggerObject(Json object);

  TBridge& owner_;
  const std::shared_ptr<IPortlink> portlink_;
  std::atomic<bool> closed_{false};
  const std::function<void(TBridgeTCPClient&)>* pending_reg_ = nullptr;
  std::string id_;  // the unique id, set by Open
  // An application's open started the connection, which has not come up yet
  // ("DisconnectWhenSerialPortClosed"); until the session ends. The socket
  // library keeps retrying a connect that fails, and reports "disconnected"
  // also as an attempt begins.
  std::atomic<bool> awaiting_connection_{false};
  TClientBacklog backlog_;
};

class TBridge : public IBridge {
 public:
  ~TBridge() override;
  TBridge(const TBridge&) = delete;
  TBridge& operator=(const TBridge&) = delete;

  // IBridge
  std::string GetPortName() const override { return port_name_; }
  bool GetMonitoring() const override { return monitoring_.load(); }
  void SetMonitoring(bool value) override;
  void SetOnRxChar(TBridgeOnRxChar handler) override;
  void SetOnNetRead(TBridgeOnNetRead handler) override;
  void SetOnBaudRate(TBridgeOnBaudRate handler) override;
  void SetOnBreak(TBridgeOnBreak handler) override;
  void SetOnDTR(TBridgeOnDTR handler) override;
  void SetOnHandflow(TBridgeOnHandflow handler) override;
  void SetOnLineControl(TBridgeOnLineControl handler) override;
  void SetOnOpenClose(TBridgeOnOpenClose handler) override;
  void SetOnRING(TBridgeOnRING handler) override;
  void SetOnRTS(TBridgeOnRTS handler) override;
  void SetOnSpecialChars(TBridgeOnSpecialChars handler) override;
  void SetOnTimeouts(TBridgeOnTimeouts handler) override;
  void SetOnMonitor(TBridgeOnMonitor handler) override;
  void SetOnTrap(TBridgeOnTrap handler) override;
  void SetOnLog(TBridgeOnLog handler) override;
  TBridgeWorkMode GetWorkMode() const override { return work_mode_; }
  std::vector<IBridgeClient*> GetTCPClients() const override;
  bool GetTerminated() const override { return terminated_.load(); }
  // Why the bridge ended (a literal), for the records of what it could not send.
  const char* StopReason() const { return stop_reason_.load(); }
  bool GetStrictBaudrate() const override { return strict_baudrate_.load(); }
  void AddMonitorMessage(const std::string& event, const std::string& type, const std::string& message,
                         const std::string& data_class) override;
  void AddLogMessage(const std::string& event, const std::string& type, const std::string& message) override;
  void ExecRxCharTask(const TBridgeWorker& worker) override;
  void ExecNetReceiveTask(const TBridgeWorker& worker) override;
  bool CanFree() override;
  std::string Test() const override { return GetOpened() ? "True" : "False"; }

  // Settings read by the pumps.
  int32_t GetRxCharMaxWait() const { return rx_char_max_wait_; }
  int32_t GetWriteToBridgeMaxWait() const { return write_to_bridge_max_wait_; }
  bool GetEnablePacketForwarding() const { return enable_packet_forwarding_; }
  TPacketDefinitior GetPacketDefinitior() const { return packet_definitior_; }
  const std::vector<std::unique_ptr<TBridgeTCPClient>>& Clients() const { return clients_; }

  // The client wait (port to network, `rx`) or application wait (network to
  // port) ended in vain and is not made again until the outage is over. A new
  // run of the direction's task starts with it clear.
  std::atomic<bool>& WaitedInVain(bool rx) { return rx ? rx_waited_in_vain_ : net_waited_in_vain_; }
  // Set while the port-to-network task waits for a stalled client in a wait
  // that new work ends: only then does a demand for the task notify. Set before
  // the wait tests the queues, so a demand after a push that the test missed
  // sees it.
  std::atomic<bool>& RxTaskAwaitsWork() { return rx_task_awaits_work_; }

  // The fast path of the network-to-port pump: the receive thread writes its
  // one waiting chunk itself instead of waking the task, saving a thread
  // hand-off. True when that chunk is alone in the queue and the task is between
  // steps; the task then takes no step until EndDirect, which wakes it for
  // whatever came meanwhile, so nothing ever overtakes queued data. `worker`
  // serves it then.
  bool BeginDirect(const TBridgeWorker& worker);
  void EndDirect();
  // The same for the port-to-network direction, on the main loop: true when at
  // most kRxTurnItems wait in RxCharQueue, no packet can be held and the task is
  // between steps. `worker` serves the task afterwards; EndRxTurn wakes it while
  // anything is left (queued items, a client's backlog, a loss not yet logged).
  bool BeginRxTurn(const TBridgeWorker& worker);
  void EndRxTurn();
  static constexpr size_t kRxTurnItems = 4;

  // Bytes waiting towards the application beyond which the receive threads wait,
  // so that TCP holds the device back.
  static constexpr size_t kNetReadLimit = 1u << 20;
  // Bytes read from the port and not yet handed to the clients beyond which the
  // port is no longer read, so that the application's writes block.
  static constexpr size_t kRxCharLimit = 256u << 10;
  // What a client keeps of what it refused, at most (TClientBacklog).
  static constexpr size_t kClientBacklogLimit = TClientBacklog::kLimit;

  // Called by a receive thread with a chunk for the application: queues it for
  // the session that holds the port now, after waiting while the way to the
  // port is full. Otherwise the chunk is for nobody and `data` is left as it
  // was: kNoSession when no application holds the port, kEnded when its session
  // (or the bridge) ended while the chunk waited.
  enum class NetReadQueued { kQueued, kNoSession, kEnded };
  NetReadQueued QueueNetRead(TBytes&& data);
  // Network data that no application will read: a log record always.
  void LogNetDataLost(size_t bytes, const std::string& reason);
  // The session of the application that holds the port now, also before the
  // clients have been handed its open: what the device sends from then on is
  // for it. kNoSession while none.
  virtual SessionId LiveSession() const { return kNoSession; }
  // Called after RxCharQueue gave up bytes: lets the port be read again once
  // there is room.
  void RxCharTaken();

  TBridgeTransQueue<TBridgeTransData>& RxCharQueue() { return rx_char_queue_; }
  TBridgeTransQueue<TBridgeTransData>& NetReadQueue() { return net_read_queue_; }
  TBridgeTransQueue<TBytes>& CommandSendQueue() { return command_send_queue_; }

  // Waits up to `timeout` for `done` (tested at once and whenever a client
  // connects or disconnects, the port opens or closes, or the bridge terminates).
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done);
  void NotifyStateChange();

  // RealCom framing.
  static TBytes PackageData(std::span<const uint8_t> data, TBridgeDataType type);
  // Removes the framing; device reports are applied to the port in stream order.
  TBytes UnpackageData(std::span<const uint8_t> data, TBridgeDataType type);
  virtual void SendRealComCommand(uint8_t code);
  // A SET command for a setting the application changed: queued among the port
  // data, so that the device applies it after the bytes written before it.
  void SendRealComSetting(uint8_t code);
  virtual void SendRealComQuery(uint8_t code);
  virtual void ApplyRealComCommand(uint8_t code);
  // Queues a SET command for every current line setting / the two queries.
  virtual void SetRealCom();
  virtual void GetRealCom();

  // Line operations of the port.
  virtual void SetStrictBaudrate(bool value) { strict_baudrate_ = value; }
  virtual void SetDatabits(int32_t value) = 0;
  virtual void SetParity(TBridgeParity value) = 0;
  virtual void SetStopBits(TBridgeStopBits value) = 0;
  virtual void SetBaudrate(int32_t value) = 0;
  virtual bool GetRts() const = 0;
  virtual bool GetDtr() const = 0;
  virtual void SetCTS(bool value) = 0;
  virtual bool GetCTS() const = 0;
  virtual void SetDSR(bool value) = 0;
  virtual bool GetDSR() const = 0;
  virtual void SetDCD(bool value) = 0;
  virtual bool GetDCD() const = 0;
  virtual void SetRing(bool value) = 0;
  virtual bool GetRing() const = 0;
  virtual void SetCtrlBreak(bool value) = 0;
  virtual bool GetCtrlBreak() const = 0;
  // Writes to the application of `session` (network-to-port pump), waiting for
  // room while it holds the port; the count written.
  virtual size_t Write(SessionId session, std::span<const uint8_t> data) = 0;
  // Writes what the port takes at once, without waiting for room; the count.
  virtual size_t WriteNow(SessionId, std::span<const uint8_t>) { return 0; }

  // Callbacks of the socket library's records (context: the bridge).
  static bool SocketOnMonitor(void* context, const char* json);
  static bool SocketOnTrap(void* context, const char* json);
  static bool SocketOnLog(void* context, const char* json);

  // Delivers a copy of a record (the socket library's), with "PortName" added to
  // its "Data" unless it has one, while monitoring is on.
  void AddMonitorRecord(const Json& record);

  // Called by a client.
  void RaiseOnNetRead();

 protected:
  TBridge(std::shared_ptr<IPortlink> portlink, std::string port_name);
  // Reads the queue and forwarding keys, then runs Init (the checks in their
  // fixed order, then the clients). Throws with the message on bad input.
  void Create(const Json* arg);
  virtual void Init(const Json* arg);
  // Ends everything that can call into the bridge: no new task, clients closed,
  // running tasks joined. Idempotent; the most derived destructor calls it
  // first, while its own members still live. What the clients' connections
  // still have to send gets until the bound set by TerminateBridge to reach the
  // devices; the socket library records what does not.
  void Shutdown();
  // The end of the bridge, in this order, once: the port is read no more (a
  // read under way finishes first), the tasks end, and everything taken from
  // the port is handed to the clients or, where a client cannot take it, on
  // record as lost for `reason` (a literal: "the service stopped"); then every
  // client's session ends, and the socket library delivers what it holds.
  void TerminateBridge(const char* reason);
  // How long the socket library may take to deliver what it holds once the
  // bridge is terminated, before the rest goes on record: its own limit for a
  // device that takes nothing.
  static constexpr std::chrono::milliseconds kDeliveryBound{2000};
  // Held by the port's reads (TBridgeAX), so that the end of the bridge comes
  // between two of them.
  std::mutex port_read_mutex_;

  // The port is to be read again (it was paused for want of room).
  virtual void ResumePortRead() {}
  // True when RxCharQueue has no room: the port then stays paused until
  // RxCharTaken resumes it (the room check after the flag is set closes the
  // race with RxCharTaken).
  bool PauseRxRead();

  bool HasRxCharHandler() const { return Handler(on_rx_char_) != nullptr; }
  void RaiseOnRxChar(const TBytes& data, int32_t count);
  void RaiseOnBaudRate(int32_t value);
  void RaiseOnBreak(bool value);
  void RaiseOnDTR(bool value);
  void RaiseOnLineControl(int32_t stop_bits, int32_t parity, int32_t word_length);
  void RaiseOnOpenClose(bool opened);
  void RaiseOnRING(bool value);
  void RaiseOnRTS(bool value);

  const std::shared_ptr<IPortlink> portlink_;
  const std::string port_name_;
  std::atomic<bool> terminated_{false};

 private:
  // A SET command, recorded and queued: `among_data` in RxCharQueue (a
  // setting), else in CommandSendQueue, ahead of the data.
  void QueueSetCommand(uint8_t code, bool among_data);

  struct Task;
  WorkerStep TaskStep(Task& task);
  void TaskEnded(Task& task);
  static void SetHasRun(Task& task, bool value);
  void StartTask(Task& task, const TBridgeWorker& worker);
  // Hands on what no run of the port-to-network task took before the end.
  void FinishRx();
  void OpenClients(const Json& arg);
  template <typename H>
  std::shared_ptr<const H> Handler(const std::shared_ptr<const H>& slot) const {
    std::lock_guard lock(handlers_mutex_);
    return slot;
  }
  template <typename H>
  void Store(std::shared_ptr<const H>& slot, H handler) {
    auto stored = handler ? std::make_shared<const H>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlers_mutex_);
    slot = std::move(stored);
  }
  void DeliverMonitor(Json record);

  std::atomic<bool> monitoring_{false};
  std::atomic<bool> strict_baudrate_{false};
  TBridgeWorkMode work_mode_ = TBridgeWorkMode::wmTCPClient;
  int32_t rx_char_max_wait_ = 0;
  int32_t write_to_bridge_max_wait_ = 0;
  TPacketDefinitior packet_definitior_;
  bool enable_packet_forwarding_ = false;

  mutable std::mutex handlers_mutex_;
  std::shared_ptr<const TBridgeOnRxChar> on_rx_char_;
  std::shared_ptr<const TBridgeOnNetRead> on_net_read_;
  std::shared_ptr<const TBridgeOnBaudRate> on_baud_rate_;
  std::shared_ptr<const TBridgeOnBreak> on_break_;
  std::shared_ptr<const TBridgeOnDTR> on_dtr_;
  std::shared_ptr<const TBridgeOnHandflow> on_handflow_;
  std::shared_ptr<const TBridgeOnLineControl> on_line_control_;
  std::shared_ptr<const TBridgeOnOpenClose> on_open_close_;
  std::shared_ptr<const TBridgeOnRING> on_ring_;
  std::shared_ptr<const TBridgeOnRTS> on_rts_;
  std::shared_ptr<const TBridgeOnSpecialChars> on_special_chars_;
  std::shared_ptr<const TBridgeOnTimeouts> on_timeouts_;
  std::shared_ptr<const TBridgeOnMonitor> on_monitor_;
  std::shared_ptr<const TBridgeOnTrap> on_trap_;
  std::shared_ptr<const TBridgeOnLog> on_log_;

  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  uint64_t state_generation_ = 0;
  std::atomic<int> state_waiters_{0};  // lets a change notice skip the lock when none waits
  std::atomic<bool> rx_paused_{false};

  TBridgeTransQueue<TBridgeTransData> rx_char_queue_;
  TBridgeTransQueue<TBridgeTransData> net_read_queue_;
  TBridgeTransQueue<TBytes> command_send_queue_;
  std::vector<std::unique_ptr<TBridgeTCPClient>> clients_;
  std::atomic<bool> rx_waited_in_vain_{false};
  std::atomic<bool> net_waited_in_vain_{false};
  std::atomic<bool> rx_task_awaits_work_{false};
  std::unique_ptr<Task> rx_task_;
  std::unique_ptr<Task> net_task_;
  bool shut_down_ = false;
  std::atomic<bool> terminating_{false};
  std::atomic<const char*> stop_reason_{"the bridge was freed"};
  SteadyClock::time_point delivered_by_{};  // set once by TerminateBridge
};

}  // namespace pv
