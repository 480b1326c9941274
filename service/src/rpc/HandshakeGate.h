// Admission to the management server: accepts connections and serves every one
// of them on a single thread until it proves the secret, so that connections
// without the secret cost a descriptor and a few hundred bytes each, never a
// thread. A proven connection is handed on; a refused, silent or evicted one is
// closed here.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "pv/Protocol.h"

namespace pv::rpc {

// What the handshake leaves of a connection that proved the secret.
struct ProvenConnection {
  int fd = -1;                  // non-blocking; the receiver owns it
  Json proof_id;                // the Session.Authenticate request, not answered yet
  protocol::LineFramer framer;  // with what the client sent after its proof
};

// The key by which handshakes are counted against each other: an IPv4 address,
// or the /64 prefix of an IPv6 one (a single host commonly holds a whole /64).
std::string AdmissionSource(const sockaddr_storage& peer);

// Pending handshakes and who holds how many of them. When a newcomer finds the
// budget full, or the budget shrinks, the oldest handshake of the source
// holding the most gives way, so a flood only ever evicts its own while
// another source holds one.
class HandshakeTable {
 public:
  explicit HandshakeTable(size_t budget) { SetBudget(budget); }
  size_t Size() const { return source_of_.size(); }
  size_t Budget() const { return budget_; }
  // May leave more pending than the new budget: Largest gives them one by one.
  void SetBudget(size_t budget) { budget_ = budget < 1 ? 1 : budget; }
  // The handshake that must give way before one more from `source` is added;
  // none (0) while there is room.
  uint64_t VictimFor(const std::string& source) const;
  // The oldest handshake of the source holding the most; none (0) when empty.
  uint64_t Largest() const;
  void Add(uint64_t id, const std::string& source);
  void Remove(uint64_t id);
  // Handshakes pending from `source`.
  size_t HeldBy(const std::string& source) const;

 private:
  size_t budget_ = 1;
  std::map<uint64_t, std::string> source_of_;
  std::unordered_map<std::string, std::set<uint64_t>> ids_of_;  // oldest first
  // (held, ~oldest id, source): the last holds the most and, of those, the oldest.
  using Rank = std::tuple<size_t, uint64_t, std::string>;
  Rank RankOf(const std::string& source, const std::set<uint64_t>& ids) const;
  std::set<Rank> ranks_;
};

// The handshakes' budget is what the process's descriptors leave free once
// those open for everything else and a reserve for their next ones are counted
// (DescriptorRoom.h), up to `max_pending`; it is counted again as connections
// come. When accepting finds no descriptor left all the same, the oldest
// handshake of the source holding the most is closed and the accept tried again.
class HandshakeGate {
 public:
  struct Options {
    std::string secret;
    size_t max_pending = 0;
    std::chrono::milliseconds auth_timeout{protocol::kAuthTimeoutMs};
  };
  // Runs on the gate's thread and takes the connection over; false when no
  // place is free, and the gate refuses it with "too many connections".
  using OnProven = std::function<bool(ProvenConnection&)>;

  HandshakeGate(Options options, OnProven on_proven);
  ~HandshakeGate();  // Stop
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  // Accepts on `listen_fd` (which stays the caller's) until Stop.
  void Start(int listen_fd);
  // Ends the thread and closes every pending handshake; no OnProven after it.
  void Stop();
  size_t Pending() const { return pending_count_.load(); }
  // Handshakes closed to make room for newer ones.
  uint64_t Evicted() const { return evicted_.load(); }

 private:
  struct Handshake {
    int fd;
    std::string nonce;
    std::chrono::steady_clock::time_point deadline;
    protocol::LineFramer framer{protocol::kMaxHandshakeMessageSize};
  };
  void Run();
  void AcceptAll();
  void Greet(int fd, const std::string& source);
  void Read(uint64_t id, Handshake& pending);
  // False once the handshake is no longer pending: closed, or handed on.
  bool Handle(uint64_t id, Handshake& pending, const std::string& line);
  void Close(uint64_t id);
  void CloseExpired();
  // Counts the descriptors again (at most every so often, unless `now`) and
  // closes the handshakes beyond the budget.
  void FitBudget(bool now);
  void Evict(uint64_t id);
  int WaitMs() const;

  const Options options_;
  const OnProven on_proven_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // Stop's signal to the thread
  std::thread thread_;

  // The gate's thread alone touches these.
  std::map<uint64_t, Handshake> pending_;  // oldest first: also the order of their deadlines
  HandshakeTable table_;
  uint64_t next_id_ = 1;
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::chrono::steady_clock::time_point next_count_{};

  std::atomic<size_t> pending_count_{0};
  std::atomic<uint64_t> evicted_{0};
};

}  // namespace pv::rpc
