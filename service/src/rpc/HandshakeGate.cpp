/*
 * Runs an epoll loop on one thread that takes a socket from accept to a proven or closed
 * connection. Run sorts events by key: the listening socket leads to AcceptAll and Greet, which
 * sends a nonce and files the handshake; any other key is a handshake id and leads to Read and
 * Handle, which check the proof against that nonce. pending_ owns the sockets and table_ ranks the
 * same ids by source, so both must change together. FitBudget resizes the table as descriptors
 * come and go. Stop joins the thread before it touches this state, which has no lock.
 */
#include "rpc/HandshakeGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "rpc/DescriptorRoom.h"
#include "rpc/RpcChecks.h"

namespace pv::rpc {

using namespace protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Handshake ids share the key space with these two markers. They count up from 1, so 0 is free for
// the listening socket and can also mean "none" in HandshakeTable.
constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr int kAcceptsPerTurn = 64;  // then the pending handshakes get their turn
constexpr int kReadsPerTurn = 4;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kCountEvery = std::chrono::milliseconds(100);  // the descriptors in use

// One short message on a socket that has just been accepted or has sent only a
// short line: it fits the send buffer, and a peer that takes nothing loses it.
bool SendLine(int fd, const std::string& message) {
  const std::string framed = Frame(message);
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A partial write
  // counts as failure, since nothing here sends the rest.
  const ssize_t n = ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(framed.size());
}

void CloseSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

std::string AdmissionSource(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    return text;
  }
  if (peer.ss_family != AF_INET6) return {};
  const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
  // An IPv4 client seen through an IPv6 socket gets the same key as over plain IPv4, so it cannot
  // count as two sources.
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    inet_ntop(AF_INET, &address.s6_addr[12], text, INET_ADDRSTRLEN);
    return text;
  }
  in6_addr prefix{};
  std::memcpy(prefix.s6_addr, address.s6_addr, 8);
  inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

// ---------------------------------------------------------------- table

HandshakeTable::Rank HandshakeTable::RankOf(const std::string& source, const std::set<uint64_t>& ids) const {
  // The complement makes the lowest id sort highest: with two sources holding 2 each, oldest ids 5
  // and 9, ~5 > ~9 puts the first one last in ranks_. `ids` must not be empty.
  return {ids.size(), ~*ids.begin(), source};
}

uint64_t HandshakeTable::VictimFor(const std::string& source) const {
  if (source_of_.size() < budget_) return 0;
  // A full table has at least one entry because the budget is never below 1, so rbegin is valid
  // here.
  const auto& [most, oldest, holder] = *ranks_.rbegin();
  // The newcomer's own source gives way when it holds as many as any other.
  if (HeldBy(source) >= most) return *ids_of_.at(source).begin();
  return ~oldest;
}

void HandshakeTable::Add(uint64_t id, const std::string& source) {
  auto& ids = ids_of_[source];
  // The rank is computed from the set, so the old one has to be erased before the set changes;
  // afterwards it could no longer be found and would stay behind as a stale entry.
  if (!ids.empty()) ranks_.erase(RankOf(source, ids));
  ids.insert(id);
  ranks_.insert(RankOf(source, ids));
  source_of_[id] = source;
}

void HandshakeTable::Remove(uint64_t id) {
  const auto entry = source_of_.find(id);
  if (entry == source_of_.end()) return;
  // Taken out of the entry before the erase, because the source is still needed to find its set
  // and rank.
  const std::string source = std::move(entry->second);
  source_of_.erase(entry);
  auto it = ids_of_.find(source);
  ranks_.erase(RankOf(source, it->second));
  it->second.erase(id);
  if (it->second.empty())
    ids_of_.erase(it);
  else
    ranks_.insert(RankOf(source, it->second));
}

uint64_t HandshakeTable::Largest() const {
  if (ranks_.empty()) return 0;
  return ~std::get<1>(*ranks_.rbegin());
}

size_t HandshakeTable::HeldBy(const std::string& source) const {
  const auto it = ids_of_.find(source);
  return it == ids_of_.end() ? 0 : it->second.size();
}

// ---------------------------------------------------------------- gate

HandshakeGate::HandshakeGate(Options options, OnProven on_proven)
    : options_(std::move(options)), on_proven_(std::move(on_proven)), table_(options_.max_pending) {}

HandshakeGate::~HandshakeGate() { Stop(); }

void HandshakeGate::Start(int listen_fd) {
  // A second call while the thread runs changes nothing.
  if (thread_.joinable()) return;
  listen_fd_ = listen_fd;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event listen_event{EPOLLIN, {.u64 = kListenKey}};
  epoll_event wake_event{EPOLLIN, {.u64 = kWakeKey}};
  if (epoll_fd_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen_event) != 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_event) != 0) {
    // Saved first, because the close calls below may overwrite errno.
    const int error = errno;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    throw std::runtime_error(std::string("cannot watch the server socket: ") + std::strerror(error));
  }
  thread_ = std::thread([this] { Run(); });
}

void HandshakeGate::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  // The eventfd's counter becomes non-zero, which makes epoll_wait report kWakeKey. Only after the
  // join may this thread touch pending_. The listening socket is left open for its owner.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  while (!pending_.empty()) Close(pending_.begin()->first);
  ::close(epoll_fd_);
  ::close(wake_fd_);
  epoll_fd_ = wake_fd_ = -1;
}

void HandshakeGate::Run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, 64, WaitMs());
    // An interrupted wait gives n = -1, so the batch loop is skipped but expiry and the accept
    // pause are still checked.
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) return;
      if (key == kListenKey) {
        AcceptAll();
        continue;
      }
      // A handshake evicted earlier in this batch is gone already.
      const auto it = pending_.find(key);
      // Read may erase this entry, so neither `it` nor the reference may be used after the call.
      if (it != pending_.end()) Read(key, it->second);
    }
    CloseExpired();
    // A default time_point means that accepting is not paused.
    if (accept_paused_until_ != Clock::time_point{} && Clock::now() >= accept_paused_until_) {
      accept_paused_until_ = {};
      epoll_event listen_event{EPOLLIN, {.u64 = kListenKey}};
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &listen_event);
    }
  }
}

int HandshakeGate::WaitMs() const {
  std::optional<Clock::time_point> until;
  // The first entry has the earliest deadline. The end of an accept pause counts too, or the loop
  // could sleep past it with the listening socket still muted.
  if (!pending_.empty()) until = pending_.begin()->second.deadline;
  if (accept_paused_until_ != Clock::time_point{} && (!until || accept_paused_until_ < *until))
    until = accept_paused_until_;
  return RemainingMs(until);
}

void HandshakeGate::FitBudget(bool now) {
  const auto time = Clock::now();
  if (!now && time < next_count_) return;
  next_count_ = time + kCountEvery;
  const size_t limit = DescriptorLimit();
  // Uncounted: as if half the limit were open for the rest.
  const size_t open = OpenDescriptors().value_or(limit / 2 + pending_.size());
  // Pending handshakes are part of the open count and are taken off again. With a limit of 1024
  // and 300 open, 100 of them pending, 200 + 256 are taken and 568 remain, capped by max_pending.
  table_.SetBudget(HandshakeRoom(options_.max_pending, limit, open > pending_.size() ? open - pending_.size() : 0));
  while (table_.Size() > table_.Budget()) Evict(table_.Largest());
}

// Counted here and not in Close, so that expired and refused handshakes do not show up as evicted.
void HandshakeGate::Evict(uint64_t id) {
  Close(id);
  ++evicted_;
}

void HandshakeGate::AcceptAll() {
  FitBudget(false);
  // The socket is watched level-triggered, so connections left in the queue after 64 rounds are
  // reported by the next epoll_wait. It must be non-blocking, or accept4 would hang the thread
  // once the queue is empty.
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // These concern one call or one connection, not the listening socket, so the next one is
      // tried.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if ((errno == EMFILE || errno == ENFILE) && !pending_.empty()) {
        // Out of descriptors all the same: a handshake of the flood makes room,
        // and the budget follows what is left.
        Evict(table_.Largest());
        // Forces a recount, as the last one may be less than 100 ms old and evidently no longer
        // holds.
        FitBudget(true);
        continue;
      }
      // Out of memory, or nothing to give way: stop accepting for a moment
      // instead of spinning; the queue of the listening socket holds the newcomers.
      accept_paused_until_ = Clock::now() + kAcceptPause;
      // An empty mask keeps the socket registered but silent; Run restores EPOLLIN when the pause
      // ends.
      epoll_event none{0, {.u64 = kListenKey}};
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &none);
      return;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Greet(fd, AdmissionSource(peer));
  }
}

void HandshakeGate::Greet(int fd, const std::string& source) {
  // Room is made before the newcomer is added, so adding it does not push the table over its
  // budget.
  if (const uint64_t victim = table_.VictimFor(source)) Evict(victim);
  Handshake pending{fd, {}, Clock::now() + options_.auth_timeout};
  try {
    pending.nonce = MakeNonce();
  } catch (const std::exception&) {
    CloseSocket(fd);  // no challenge, no session
    return;
  }
  // Rising ids and one common timeout make the map's order the order of deadlines, on which WaitMs
  // and CloseExpired rely.
  const uint64_t id = next_id_++;
  // EPOLLRDHUP also wakes the thread when the peer closes its sending side; Read then gets 0 from
  // recv and closes.
  epoll_event event{EPOLLIN | EPOLLRDHUP, {.u64 = id}};
  if (!SendLine(fd, BuildNotification(kHelloMethod, Json{{"Protocol", kProtocolVersion}, {"Nonce", pending.nonce}})) ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    // The id is not in pending_ yet, so Close would find nothing and leave the descriptor open.
    CloseSocket(fd);
    return;
  }
  pending_.emplace(id, std::move(pending));
  table_.Add(id, source);
  // An atomic copy of the size, because other threads may call Pending but must not read the map.
  pending_count_ = pending_.size();
}

void HandshakeGate::Read(uint64_t id, Handshake& pending) {
  char buffer[4096];
  // A few reads per turn: a peer that streams empty lines cannot hold the
  // thread; what is left is read at its next turn.
  for (int reads = 0;;) {
    std::string line;
    // Lines already buffered are handled before the next recv, since one read may bring several.
    // After Handle returns false, `pending` is destroyed and must not be touched.
    switch (pending.framer.Next(line)) {
      case LineFramer::Status::kMessage:
        if (!Handle(id, pending, line)) return;
        continue;
      case LineFramer::Status::kTooLarge:
        SendLine(pending.fd, BuildError(nullptr, kMessageTooLarge, "message too large"));
        Close(id);
        return;
      case LineFramer::Status::kNeedMore:
        break;
    }
    // Four reads of 4096 bytes, at most 16 KiB, are allowed per turn. Unread data makes the
    // level-triggered socket ready again.
    if (reads++ == kReadsPerTurn) return;
    const ssize_t n = ::recv(pending.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      pending.framer.Feed(std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached when the peer has closed (n is 0) or on a real socket error.
    Close(id);
    return;
  }
}

bool HandshakeGate::Handle(uint64_t id, Handshake& pending, const std::string& line) {
  if (line.empty()) return true;
  auto message = ParseMessage(line);
  auto* request = std::get_if<RpcRequest>(&message);
  // Answers, closes and returns false, so callers can return its result directly. `pending` is
  // gone afterwards.
  auto refuse = [&](const Json& request_id, int code, std::string_view text) {
    SendLine(pending.fd, BuildError(request_id, code, text));
    Close(id);
    return false;
  };
  if (!request || request->notification) {
    // An invalid message gets an error under its own id; notifications and the remaining kinds are
    // closed without an answer.
    if (auto* invalid = std::get_if<RpcInvalid>(&message)) return refuse(invalid->id, kAuthRequired, "authentication required");
    Close(id);
    return false;
  }
  if (request->method != kAuthenticateMethod) return refuse(request->id, kAuthRequired, "authentication required");
  const Json& p = request->params;
  // The order matters: the element is read as a string only after the checks that there is exactly
  // one and that it is text.
  const bool proved = p.is_array() && p.size() == 1 && IsText(p[0], 256, false) &&
                      VerifyProof(options_.secret, pending.nonce, p[0].get_ref<const std::string&>());
  if (!proved) return refuse(request->id, kAuthFailed, "authentication failed");

  // Everything still needed is copied or moved out before pending_.erase destroys the handshake.
  // The framer carries along bytes that arrived behind the proof.
  ProvenConnection proven{pending.fd, request->id, std::move(pending.framer)};
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, proven.fd, nullptr);
  // Close is not used here because it would shut the socket down. The descriptor has already left
  // epoll, so this thread gets no more events for it.
  table_.Remove(id);
  pending_.erase(id);
  pending_count_ = pending_.size();
  // On true the receiver owns the descriptor. On false it must have left it open, as the refusal
  // is sent and the socket closed here.
  if (!on_proven_(proven)) {
    SendLine(proven.fd, BuildError(proven.proof_id, kTooManyConnections, "too many connections"));
    CloseSocket(proven.fd);
  }
  return false;
}

void HandshakeGate::Close(uint64_t id) {
  const auto it = pending_.find(id);
  // An unknown id is ignored, so closing twice does no harm.
  if (it == pending_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  CloseSocket(it->second.fd);
  table_.Remove(id);
  pending_.erase(it);
  pending_count_ = pending_.size();
}

void HandshakeGate::CloseExpired() {
  // Every handshake has the same time, so the oldest expires first.
  const auto now = Clock::now();
  while (!pending_.empty() && pending_.begin()->second.deadline <= now) Close(pending_.begin()->first);
}

}  // namespace pv::rpc
