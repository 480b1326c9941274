// The virtual serial port control: a port made by name, driven by its bridge and
// reporting what the application on the other side does. One implementation
// runs on pseudo-terminals (PtyPortBus.h); another backend (CUSE, a driver) can
// take its place behind these two interfaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pv {

// One application's time with the port, from its open to its close. The port
// numbers its sessions in the order it sees them, from 1; every open and close
// it reports, every chunk queued from or for the application and every mark
// between them carries the number, so that "which session is this for" has one
// answer. kNoSession: none (no application holds the port).
using SessionId = uint64_t;
inline constexpr SessionId kNoSession = 0;

// What an open or close mark or a settings change counts for against a bound
// of queued bytes: about what it takes in memory. Without it, sessions that
// come and go while nothing is taken would fill a queue bounded by its bytes.
inline constexpr size_t kControlCost = 32;

// Events of one port, raised on the main loop, in the order the application
// did what they report (its bytes, settings, opens and closes). Any member may
// be empty.
struct VirtualPortEvents {
  std::function<void(int32_t count)> OnRxChar;  // bytes of the session last opened wait to be read
  // Every open and every close, also of sessions that come and go while the
  // bridge takes no bytes; a close follows all bytes of its session.
  std::function<void(bool opened, SessionId session)> OnOpenClose;
  // Bytes written for a session that its application closed without reading;
  // they are discarded.
  std::function<void(SessionId session, std::span<const uint8_t> bytes)> OnUnread;
  // Asked before an open, close or settings change is handed on: false holds
  // the port back (also its reading) until ResumeRead, as bytes not taken do.
  std::function<bool()> HasRoom;
  std::function<void(int32_t baudrate)> OnBaudRate;  // the application's rate
  // Stop bits 0 one, 1 one and a half, 2 two; parity 0 None .. 4 Space.
  std::function<void(int32_t stop_bits, int32_t parity, int32_t word_length)> OnLineControl;
  std::function<void(bool on)> OnDTR;
  std::function<void(bool on)> OnRTS;
  std::function<void(bool on)> OnBreak;
  std::function<void(bool on)> OnRING;
};

class IVirtualPort {
 public:
  virtual ~IVirtualPort() = default;
  virtual const std::string& Name() const = 0;

  // Replaces the event handlers; returns a token for Unsubscribe. A handler that
  // runs at the moment of the replacement finishes first.
  virtual uint64_t Subscribe(VirtualPortEvents events) = 0;
  // Clears the handlers only when `token` is still the current subscription, so
  // that a bridge that is freed never silences the bridge that replaced it.
  // Waits for a handler that runs (unless called from inside it).
  virtual void Unsubscribe(uint64_t token) = 0;

  virtual bool IsCreated() const = 0;
  // An application holds the port now (the session of IsOpened may not yet
  // have been reported).
  virtual bool IsOpened() const = 0;
  // The session whose application holds the port now; kNoSession while none.
  virtual SessionId Session() const = 0;
  // The holding application: its executable's path and process id ("" / 0 when
  // no application holds the port).
  virtual std::string PortOpenAppPath() const = 0;
  virtual int32_t PortOpenAppId() const = 0;

  // Line settings as the application sees them (where the port can carry them).
  virtual int32_t Baudrate() const = 0;
  virtual void SetBaudrate(int32_t value) = 0;
  virtual int32_t Databits() const = 0;
  virtual void SetDatabits(int32_t value) = 0;
  virtual int32_t Parity() const = 0;
  virtual void SetParity(int32_t value) = 0;
  virtual int32_t StopBits() const = 0;
  virtual void SetStopBits(int32_t value) = 0;
  // Input lines towards the application; false when the port cannot carry them.
  virtual bool SetCTS(bool on) = 0;
  virtual bool SetDSR(bool on) = 0;
  virtual bool SetDCD(bool on) = 0;
  virtual bool SetRING(bool on) = 0;
  virtual bool SetBreak(bool on) = 0;
  virtual bool SetStrictBaudrate(bool on) = 0;

  // Takes up to `buffer.size()` bytes the application wrote; never blocks.
  virtual size_t Read(std::span<uint8_t> buffer) = 0;
  // The bridge found no room towards the network and took nothing from the last
  // OnRxChar: the port keeps what waits, stops reading the application (whose
  // writes then block, as under flow control) and raises OnRxChar again once this
  // is called. Any thread.
  virtual void ResumeRead() = 0;
  // The service stops: the port is read no more and is hung up for its
  // application, whose reads and writes fail from then on, so that nothing it
  // writes later is taken in. What it wrote that the bridge had not taken is
  // discarded; returns its count. The port is no longer created afterwards.
  // Any thread but the main loop's (the port acts there and is waited for).
  virtual size_t HangUp() = 0;
  // Writes towards the application of `session`, only while that session
  // holds the port: a full buffer is waited for, at most `max_wait` in all, as
  // long as `cancel` (may be empty) says false, and the wait ends at the
  // session's close. Returns the count written; 0 once the session has ended.
  virtual size_t Write(SessionId session, std::span<const uint8_t> data, std::chrono::milliseconds max_wait,
                       const std::function<bool()>& cancel) = 0;
};

// The registry of ports by name: one control per name for the life of the
// process, unless the port is removed while no application holds it.
class IVirtualPortBus {
 public:
  virtual ~IVirtualPortBus() = default;
  // The existing port of that name, or a new one. Throws std::runtime_error with
  // the reason when the name is invalid or the port cannot be made.
  virtual std::shared_ptr<IVirtualPort> CreateOrAttach(const std::string& name) = 0;
  // Removes the port (its link and registry entry) unless an application holds
  // it. True when the port is gone.
  virtual bool Remove(const std::string& name) = 0;
  // The port exists and appears among the machine's serial ports.
  virtual bool Exists(const std::string& name) const = 0;
  virtual int32_t CountVirtualPort() const = 0;
  virtual std::string EnumVirtualPort(int32_t index) const = 0;
  // Removes every port of the bus.
  virtual void ResetBus() = 0;
};

}  // namespace pv
