// The host-discovery responder: answers a management client's UDP request on
// port 40806 with the address and port of the management server, sent to the
// request's sender on port 40807. Runs on the service's main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pv {

inline constexpr uint16_t kDiscoveryRequestPort = 40806;
inline constexpr uint16_t kDiscoveryReplyPort = 40807;

class DiscoveryResponder {
 public:
  struct Deps {
    std::string service_name = "BridgeService";
    std::function<std::string()> local_ip;    // the host's address
    std::function<std::string()> local_host;  // "127.0.0.1" or "localhost"
    std::function<uint16_t()> server_port;
    std::function<bool()> server_started;
    std::function<bool(int port)> is_port_in_use;             // may be empty
    std::function<void(int port)> on_port_occupied;           // information line; may be empty
    std::string listen_address = "0.0.0.0";
    uint16_t request_port = kDiscoveryRequestPort;
    uint16_t reply_port = kDiscoveryReplyPort;
  };

  explicit DiscoveryResponder(Deps deps);
  ~DiscoveryResponder();  // Stop
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Opens the socket on the main loop; false (never an exception) when it cannot.
  bool Start();
  void Stop();
  bool Active() const;

  // The reply's text for a request's text; nullopt when it gets none.
  std::optional<std::string> ReplyTo(std::string_view request) const;

 private:
  struct State;
  Deps deps_;
  std::shared_ptr<State> state_;
};

}  // namespace pv
