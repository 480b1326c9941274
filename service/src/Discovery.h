// The host-discovery responder: answers a management client's UDP request on
// port 40806 with the address and port of the management server, sent to the
// request's sender on port 40807. Runs on a thread of its own, so that a flood
// of requests never holds up the main loop, which moves port data.
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pv {

inline constexpr uint16_t kDiscoveryRequestPort = 40806;
inline constexpr uint16_t kDiscoveryReplyPort = 40807;

// Bounds the answers, so that a flood of requests costs little and cannot
// crowd out a client's search. Only requests that would be answered are
// weighed: a datagram that is not one costs nothing here.
//
// Every source address has a share of the total: the total divided among the
// sources that asked within the last window and one more (room for a
// newcomer), at most `per_source` and never less than one. Its answers refill
// at that rate, up to one window's share, with which a newcomer starts. All
// sources together get at most `total` answers a window, except that a source
// not answered within the last window is answered although the total is spent:
// however many sources flood, each that asks gets at least one answer a window,
// and one that asks less than its share is answered every time.
//
// The table of sources holds at most `max_sources`; sources that find it full
// of sources that asked within the window share one last entry.
class DiscoveryLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::chrono::milliseconds window{1000};
    int per_source = 32;  // a client's search asks about ten times a second
    int total = 256;
    size_t max_sources = 4096;
  };

  explicit DiscoveryLimiter(Limits limits);
  // Whether a request from `source` is answered now; counts it as dropped when not.
  bool Admit(const asio::ip::address& source, Clock::time_point now);
  // Whether `source` has no answer left now, so that whatever it sent is
  // dropped unread (and counted); false for a source not in the table.
  bool Spent(const asio::ip::address& source, Clock::time_point now);
  // Sources with an entry of their own.
  size_t Sources() const { return sources_.size(); }
  uint64_t Dropped() const { return dropped_; }

 private:
  struct Source {
    double answers = 0;  // that it may have now
    Clock::time_point refilled;
    Clock::time_point last_asked;
    std::optional<Clock::time_point> last_answered;
  };
  // Refills the source's answers at `share` a window, up to one share; whether one is there.
  bool Refill(Source& source, double share, Clock::time_point now) const;
  double Share() const;
  // Forgets the sources that did not ask within the window.
  void Recount(Clock::time_point now);
  Source& EntryFor(const asio::ip::address& source, Clock::time_point now);
  void Fill(Source& entry, Clock::time_point now) const;

  const Limits limits_;
  Clock::time_point all_started_{};  // the window of the total
  int all_answered_ = 0;
  std::map<asio::ip::address, Source> sources_;
  Source shared_;  // of the sources beyond the table
  bool shared_used_ = false;
  Clock::time_point counted_{};
  uint64_t dropped_ = 0;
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

  // Opens the socket and starts the thread; false (never an exception) when it cannot.
  bool Start();
  void Stop();
  bool Active() const;
  // The port it listens on (`request_port` 0: the one the system chose); 0 when inactive.
  uint16_t Port() const;
  // Requests answered, and dropped by the limiter, since the responder was made.
  uint64_t Answered() const { return answered_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }

  // The reply's text for a request's text; nullopt when it gets none.
  std::optional<std::string> ReplyTo(std::string_view request) const;

 private:
  // The "Client" of a request that gets an answer; nullopt for any other datagram.
  std::optional<std::string> ClientOf(std::string_view request) const;
  std::string ReplyFor(const std::string& client) const;
  void Run(int socket, int wake);

  Deps deps_;
  mutable std::mutex mutex_;  // guards what Start and Stop change
  int socket_ = -1;
  int wake_ = -1;  // Stop's signal to the thread
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace pv
