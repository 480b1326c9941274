// The UDP layer under the device operations: a listener that receives the
// device replies and sends the requests. An interface, so that the operations
// can run against a fake network in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pv::scout {

struct Binding {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const Binding&) const = default;
};

// Called for every received datagram, on the transport's own thread.
using DatagramSink = std::function<void(std::span<const uint8_t> datagram)>;

class IUdpTransport {
 public:
  virtual ~IUdpTransport() = default;
  // Opens the listener: one socket on the wildcard address per distinct port of
  // `bindings`, or one on `defaultPort` when there are none. Returns "" or the
  // reason it could not be opened.
  virtual std::string Open(const std::vector<Binding>& bindings, uint16_t defaultPort,
                           DatagramSink sink) = 0;
  // Closes the listener; no sink call runs or starts after it returned.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Sends one datagram through the listener. With `source` it leaves from that
  // address (and the socket of its port), otherwise the system chooses. Returns
  // "" or the reason of the failure.
  virtual std::string SendTo(const std::string& destIP, uint16_t destPort,
                             std::span<const uint8_t> data, const std::optional<Binding>& source) = 0;
};

// The listener on POSIX sockets: wildcard binds (Linux hands broadcasts only to
// those), SO_BROADCAST, the source chosen per send with IP_PKTINFO, and one
// receive thread that lives while the listener is open.
std::unique_ptr<IUdpTransport> MakePosixUdpTransport();

}  // namespace pv::scout
