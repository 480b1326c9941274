// A serial device server of our own for tests of TCP clients: it listens on
// loopback on an ephemeral port and can accept, refuse (listener closed), reset
// (RST) or close (FIN) the current connection, send scripted bytes, echo, stop
// reading (so that the client's sends stall), and capture what it receives with
// wait-for helpers. What it received can be decoded as RealCom from a host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pv/RealCom.h"

namespace pv::testing {

class FakeDeviceServer {
 public:
  using Bytes = std::vector<uint8_t>;
  using Ms = std::chrono::milliseconds;
  static constexpr Ms kWait{5000};

  // Listens on `host` ("127.0.0.1" or "::1") on an ephemeral port.
  explicit FakeDeviceServer(const std::string& host = "127.0.0.1");
  ~FakeDeviceServer();
  FakeDeviceServer(const FakeDeviceServer&) = delete;
  FakeDeviceServer& operator=(const FakeDeviceServer&) = delete;

  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }

  // Closes the listener: connects are refused until Listen. The current
  // connection stays.
  void Refuse();
  // Listens again on the same port.
  void Listen();

  // Bytes sent to every new connection right after it is accepted.
  void SetGreeting(Bytes bytes);
  // Sends back what arrives.
  void SetEcho(bool on);
  // Stops taking bytes off the socket (the client's sends then stall) or resumes.
  void PauseReading(bool paused);

  // Sends to the current connection; false when there is none.
  bool Send(std::span<const uint8_t> bytes);
  // Ends the current connection with a reset (SO_LINGER 0).
  void Reset();
  // Ends the current connection with a FIN.
  void CloseGracefully();

  // Connections accepted so far, and when each was accepted.
  size_t AcceptCount() const;
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const;
  bool HasConnection() const;
  bool WaitForAccepts(size_t count, Ms timeout = kWait) const;
  // The client closed the current connection (or it was reset / closed here).
  bool WaitForNoConnection(Ms timeout = kWait) const;

  // Everything received since the last ClearReceived, over all connections.
  Bytes Received() const;
  void ClearReceived();
  bool WaitForReceivedSize(size_t count, Ms timeout = kWait) const;
  // Waits until the received bytes satisfy `done`.
  bool WaitForReceived(const std::function<bool(const Bytes&)>& done, Ms timeout = kWait) const;
  // Received bytes read as RealCom from a host: data and SET/query codes.
  realcom::Decoded ReceivedRealCom() const;

 private:
  void Run();
  void OpenListener();
  void CloseCurrentLocked(bool reset);
  void Poke();

  std::string host_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int wake_[2] = {-1, -1};
  bool stop_ = false;
  bool echo_ = false;
  bool paused_ = false;
  Bytes greeting_;
  Bytes received_;
  std::vector<std::chrono::steady_clock::time_point> accepts_;
  std::thread thread_;
};

}  // namespace pv::testing
