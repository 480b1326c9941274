// The host-discovery responder: answers a management client's UDP request on
// port 40806 with the address and port of the management server, sent to the
// request's sender on port 40807. Runs on the service's main loop.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pv {

inline constexpr uint16_t kDiscoveryRequestPort = 40806;
inline constexpr uint16_t kDiscoveryReplyPort = 40807;

// Bounds the work that requests make on the main loop, which also moves port
// data: each source address has at most `per_source` datagrams read per window,
// all sources together at most `total`; the rest is dropped unread. The table
// of sources holds at most `max_sources`; when full the stalest entry gives way.
class DiscoveryLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::chrono::milliseconds window{1000};
    int per_source = 32;  // a client's search asks about ten times a second
    int total = 256;
    size_t max_sources = 256;
  };

  explicit DiscoveryLimiter(Limits limits) : limits_(limits) {}
  // Whether a datagram from `source` may be read now; counts it when so.
  bool Admit(const asio::ip::address& source, Clock::time_point now);
  size_t Sources() const { return sources_.size(); }

 private:
  struct Window {
    Clock::time_point start;
    int count = 0;
  };
  // Counts one more in `window`, starting it anew when it has passed; false when full.
  bool Take(Window& window, int limit, Clock::time_point now) const;
  Window& EntryFor(const asio::ip::address& source, Clock::time_point now);

  const Limits limits_;
  Window all_;
  std::map<asio::ip::address, Window> sources_;
};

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
    DiscoveryLimiter::Limits limits;
  };

  explicit DiscoveryResponder(Deps deps);
  ~DiscoveryResponder();  // Stop
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Opens the socket on the main loop; false (never an exception) when it cannot.
  bool Start();
  void Stop();
  bool Active() const;
  // The port it listens on (`request_port` 0: the one the system chose); 0 when inactive.
  uint16_t Port() const;

  // The reply's text for a request's text; nullopt when it gets none.
  std::optional<std::string> ReplyTo(std::string_view request) const;

 private:
  struct State;
  Deps deps_;
  std::shared_ptr<State> state_;
};

}  // namespace pv
