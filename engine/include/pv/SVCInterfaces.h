// What the service needs of a bridge: the shared types of the port engine, the
// fifteen bridge events and the interface IBridge through which the service
// creates, drives and frees bridges and binds the two data pumps.
//
// Threads: events are raised on the thread named at each type. A handler must
// not free the bridge that raises it. Handlers are copied under the bridge's
// lock and called outside it, so setting a handler while events run is safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/JSONFunc.h"
#include "pv/TaskWorker.h"
#include "pv/VirtualPort.h"

namespace pv {

using TBytes = std::vector<uint8_t>;

enum class TBridgeWorkMode { wmTCPClient, wmTCPServer, wmUDP };
// "TCPClient", "TCPServer", "UDP".
const char* WorkModeText(TBridgeWorkMode mode);

// How a byte block is framed for PackageData / UnpackageData.
enum class TBridgeDataType : uint8_t { vtUnknown = 0, vtData = 1, vtRealComData = 2, vtRealComCMD = 3 };
enum class TBridgeParity { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class TBridgeStopBits { _1 = 0, _1_5 = 1, _2 = 2 };

// Packet-forwarding limits: bytes per packet and milliseconds.
struct TPacketDefinitior {
  int32_t PacketSize = 500;
  int32_t IdleTime = 20;
};

// One chunk read from the virtual port (stamped with the monotonic clock, for
// packet forwarding) or received for it, and the session it belongs to.
struct TBridgeTransData {
  SteadyClock::time_point Datetime{};
  TBytes Data;
  SessionId Session = kNoSession;
  // Set on a mark instead of data: the application opened (true) or closed
  // (false) the port at this point of the stream, so the network side learns it
  // after the bytes written before it.
  std::optional<bool> PortOpened;
  // Set on a setting instead of data: the RealCom SET command for a change the
  // application made at this point of the stream.
  std::optional<uint8_t> Setting;
};

class IBridge;

// Raised on the main loop after every read of the port (also when nothing was
// queued), and on any thread after a RealCom command was queued.
using TBridgeOnRxChar = std::function<void(IBridge& sender, const TBytes& data, int32_t received)>;
// Raised on the socket library's receive thread after each received chunk.
using TBridgeOnNetRead = std::function<void(IBridge& sender)>;
// The line events below are raised on the main loop.
using TBridgeOnBaudRate = std::function<void(IBridge& sender, int32_t baudrate)>;
using TBridgeOnBreak = std::function<void(IBridge& sender, bool brk)>;
using TBridgeOnDTR = std::function<void(IBridge& sender, bool dtr)>;
using TBridgeOnHandflow =
    std::function<void(IBridge& sender, int32_t control_hand_shake, int32_t flow_replace, int32_t xon_limit,
                       int32_t xoff_limit)>;
using TBridgeOnLineControl =
    std::function<void(IBridge& sender, int32_t stop_bits, int32_t parity, int32_t word_length)>;
using TBridgeOnOpenClose = std::function<void(IBridge& sender, bool opened)>;
using TBridgeOnRING = std::function<void(IBridge& sender, bool ring)>;
using TBridgeOnRTS = std::function<void(IBridge& sender, bool rts)>;
using TBridgeOnSpecialChars =
    std::function<void(IBridge& sender, int32_t eof_char, int32_t error_char, int32_t break_char,
                       int32_t event_char, int32_t xon_char, int32_t xoff_char)>;
using TBridgeOnTimeouts =
    std::function<void(IBridge& sender, int32_t read_interval, int32_t read_total_multiplier,
                       int32_t read_total_constant, int32_t write_total_multiplier, int32_t write_total_constant)>;
// Records, raised on any thread. The object belongs to the bridge and lives only
// during the call: copy what you keep.
using TBridgeOnMonitor = std::function<void(IBridge& sender, const Json& data)>;
using TBridgeOnTrap = std::function<void(IBridge& sender, const Json& data)>;
using TBridgeOnLog = std::function<void(IBridge& sender, const Json& data)>;

// One run of a worker task: made when the task starts, stepped on the task's
// thread until the task ends (idle limit, termination), then ended there.
class TBridgeWorkerRun {
 public:
  virtual ~TBridgeWorkerRun() = default;
  // One cycle. Return worked=true after doing something; when idle, wake_after
  // bounds the wait before the next cycle (default: until woken).
  virtual WorkerStep Step() = 0;
  // The run ends (on the task's thread). `terminated`: the bridge is shutting down.
  virtual void End(bool terminated) {}
};
// The worker procedure handed to ExecRxCharTask / ExecNetReceiveTask: makes the
// run of a new task, given the task's unique number.
using TBridgeWorker = std::function<std::unique_ptr<TBridgeWorkerRun>(IBridge& bridge, uint64_t task_id)>;

// A network client of a bridge as the service sees it (its list of virtual ports).
class IBridgeClient {
 public:
  virtual ~IBridgeClient() = default;
  virtual std::string GetHost() const = 0;
  virtual int32_t GetPort() const = 0;
  virtual bool GetRealCom() const = 0;
  // False when closed; otherwise asks the socket library (which may revive it).
  virtual bool Connected() = 0;
  virtual bool GetClosed() const = 0;
};

class IBridge {
 public:
  virtual ~IBridge() = default;

  virtual std::string GetPortName() const = 0;
  virtual bool GetMonitoring() const = 0;
  // Registers or clears the socket library's monitoring callback of every client.
  virtual void SetMonitoring(bool value) = 0;

  virtual void SetOnRxChar(TBridgeOnRxChar handler) = 0;
  virtual void SetOnNetRead(TBridgeOnNetRead handler) = 0;
  virtual void SetOnBaudRate(TBridgeOnBaudRate handler) = 0;
  virtual void SetOnBreak(TBridgeOnBreak handler) = 0;
  virtual void SetOnDTR(TBridgeOnDTR handler) = 0;
  virtual void SetOnHandflow(TBridgeOnHandflow handler) = 0;
  virtual void SetOnLineControl(TBridgeOnLineControl handler) = 0;
  virtual void SetOnOpenClose(TBridgeOnOpenClose handler) = 0;
  virtual void SetOnRING(TBridgeOnRING handler) = 0;
  virtual void SetOnRTS(TBridgeOnRTS handler) = 0;
  virtual void SetOnSpecialChars(TBridgeOnSpecialChars handler) = 0;
  virtual void SetOnTimeouts(TBridgeOnTimeouts handler) = 0;
  virtual void SetOnMonitor(TBridgeOnMonitor handler) = 0;
  virtual void SetOnTrap(TBridgeOnTrap handler) = 0;
  virtual void SetOnLog(TBridgeOnLog handler) = 0;

  virtual TBridgeWorkMode GetWorkMode() const = 0;
  // The network clients in configuration order; valid as long as the bridge.
  virtual std::vector<IBridgeClient*> GetTCPClients() const = 0;
  virtual bool GetTerminated() const = 0;

  virtual bool GetStrictBaudrate() const = 0;
  virtual int32_t GetBaudrate() const = 0;
  virtual int32_t GetDatabits() const = 0;
  virtual TBridgeParity GetParity() const = 0;
  virtual TBridgeStopBits GetStopBits() const = 0;
  // Path and process id of the application that holds the port ("" / 0 when none).
  virtual std::string GetPortOpenAppPath() const = 0;
  virtual int32_t GetPortOpenAppId() const = 0;
  // An application holds the virtual port open.
  virtual bool GetOpened() const = 0;
  // The port exists and is listed among the machine's serial ports.
  virtual bool GetActive() const = 0;

  // Records of the bridge's own (delivered through OnMonitor / OnLog).
  virtual void AddMonitorMessage(const std::string& event, const std::string& type, const std::string& message,
                                 const std::string& data_class) = 0;
  virtual void AddLogMessage(const std::string& event, const std::string& type, const std::string& message) = 0;

  // Start the port-to-network / network-to-port task with `worker` unless one
  // runs or the bridge is terminated. Never block on the task. Call them from
  // the OnRxChar / OnNetRead handlers (see BridgePumps.h for the two pumps).
  virtual void ExecRxCharTask(const TBridgeWorker& worker) = 0;
  virtual void ExecNetReceiveTask(const TBridgeWorker& worker) = 0;

  // Stops the bridge (no new task, clients closed); with keep_serial_port false
  // also removes the virtual port unless an application holds it. False when
  // the port had to stay.
  virtual bool Delete(bool keep_serial_port) = 0;
  // Stops the bridge without removing the port.
  virtual void Terminate() = 0;
  // Both tasks ended and every client closed (logs what is missing when not).
  // Destroying a bridge is safe at any time: the destructor ends the tasks and
  // waits for running callbacks; CanFree only tells whether it would wait.
  virtual bool CanFree() = 0;
  virtual std::string Test() const = 0;
};

}  // namespace pv
