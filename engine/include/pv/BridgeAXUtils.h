// The concrete bridge: TBridge bound to one virtual serial port of the port bus.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pv/BridgeUtils.h"
#include "pv/VirtualPort.h"

namespace pv {

// What every bridge of a process shares: the socket library and the port bus.
struct TBridgeEnvironment {
  std::shared_ptr<IPortlink> portlink;
  std::shared_ptr<IVirtualPortBus> ports;
  // Record handlers from the start, so that records made while the bridge is
  // being created (a refused duplicate client, a connection that comes up at
  // once) are not lost; each may be empty.
  TBridgeOnLog on_log;
  TBridgeOnTrap on_trap;
  TBridgeOnMonitor on_monitor;
};

class TBridgeAX : public TBridge {
 public:
  // Attaches (or creates) the port, applies the line keys, reads the
  // configuration and opens the clients. Throws std::runtime_error with the
  // message; a failed creation leaves nothing behind. Call it on any thread but
  // the main loop's (creation waits for the main loop).
  static std::unique_ptr<TBridgeAX> Create(const TBridgeEnvironment& env, const std::string& port_name,
                                           const Json& arg);
  ~TBridgeAX() override;

  // IBridge
  int32_t GetBaudrate() const override;
  int32_t GetDatabits() const override;
  TBridgeParity GetParity() const override;
  TBridgeStopBits GetStopBits() const override;
  std::string GetPortOpenAppPath() const override;
  int32_t GetPortOpenAppId() const override;
  bool GetOpened() const override { return session_.load() != kNoSession; }
  SessionId LiveSession() const override { return port_ ? port_->Session() : kNoSession; }
  bool GetActive() const override;
  bool Delete(bool keep_serial_port) override;
  // The service stops: the bridge ends and the port is hung up (IVirtualPort::HangUp).
  void Terminate() override;
  // The control's test text: nothing sets it.
  std::string Test() const override { return {}; }

  // TBridge line operations.
  void SetStrictBaudrate(bool value) override;
  void SetDatabits(int32_t value) override;
  void SetParity(TBridgeParity value) override;
  void SetStopBits(TBridgeStopBits value) override;
  void SetBaudrate(int32_t value) override;
  bool GetRts() const override { return rts_.load(); }
  bool GetDtr() const override { return dtr_.load(); }
  void SetCTS(bool value) override;
  bool GetCTS() const override { return cts_.load(); }
  void SetDSR(bool value) override;
  bool GetDSR() const override { return dsr_.load(); }
  void SetDCD(bool value) override;
  bool GetDCD() const override { return dcd_.load(); }
  void SetRing(bool value) override;
  bool GetRing() const override { return ring_.load(); }
  void SetCtrlBreak(bool value) override;
  bool GetCtrlBreak() const override { return ctrl_break_.load(); }
  size_t Write(SessionId session, std::span<const uint8_t> data) override;
  size_t WriteNow(SessionId session, std::span<const uint8_t> data) override;

  // Upper bound of one read of the port, and of the reads one port event makes.
  static constexpr size_t kMaxReadSize = 65536;
  static constexpr int kReadsPerTurn = 8;

 private:
  TBridgeAX(const TBridgeEnvironment& env, std::string port_name);
  void ApplyLineKeys(const Json& arg);
  // TerminateBridge, its failure logged.
  void End(const char* reason);
  void ResumePortRead() override;
  void Subscribe();
  void OnPortRxChar(int32_t count);
  void OnPortBaudRate(int32_t baudrate);
  void OnPortLineControl(int32_t stop_bits, int32_t parity, int32_t word_length);
  void OnPortOpenClose(bool opened, SessionId session);
  void OnPortUnread(SessionId session, std::span<const uint8_t> bytes);
  void OnPortDTR(bool on);
  void OnPortRTS(bool on);
  void OnPortBreak(bool on);
  void OnPortRING(bool on);

  const std::shared_ptr<IVirtualPortBus> bus_;
  std::shared_ptr<IVirtualPort> port_;
  uint64_t subscription_ = 0;
  std::atomic<bool> attached_{false};
  // The application's session as the port last told it; kNoSession while closed.
  std::atomic<SessionId> session_{kNoSession};
  std::atomic<bool> dtr_{false}, rts_{false}, ring_{false}, cts_{false}, dcd_{false}, dsr_{false},
      ctrl_break_{false};
  // Last line settings the port reported (main loop only); -1: none yet.
  int32_t old_baudrate_ = -1, old_parity_ = -1, old_databit_ = -1, old_stop_bit_ = -1;
};

// The bridge as the service keeps it.
inline std::unique_ptr<IBridge> CreateBridgeAX(const TBridgeEnvironment& env, const std::string& port_name,
                                               const Json& arg) {
  return TBridgeAX::Create(env, port_name, arg);
}

}  // namespace pv
