#include "Discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "pv/JSONFunc.h"
#include "pv/TextFunc.h"

namespace pv {
namespace {
// The wire carries ASCII: every other character becomes one '?'.
std::string ToAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80) out.push_back('?');
  }
  return out;
}

}  // namespace

DiscoveryLimiter::DiscoveryLimiter(Limits limits) : limits_(limits) {}

bool DiscoveryLimiter::Refill(Source& source, double share, Clock::time_point now) const {
  const double windows = std::chrono::duration<double>(now - source.refilled) /
                         std::chrono::duration<double>(limits_.window);
  source.answers = std::min(share, source.answers + std::max(windows, 0.0) * share);
  source.refilled = now;
  return source.answers >= 1;
}

double DiscoveryLimiter::Share() const {
  // One share more than there are sources is kept free: the total is not used
  // up by the sources there are, and a newcomer finds room.
  const double fair = static_cast<double>(limits_.total) / static_cast<double>(sources_.size() + 1);
  return std::clamp(fair, 1.0, std::max(1.0, static_cast<double>(limits_.per_source)));
}

void DiscoveryLimiter::Recount(Clock::time_point now) {
  std::erase_if(sources_, [&](const auto& entry) { return now - entry.second.last_asked >= limits_.window; });
  if (shared_used_ && now - shared_.last_asked >= limits_.window) shared_used_ = false;
  counted_ = now;
}

void DiscoveryLimiter::Fill(Source& entry, Clock::time_point now) const {
  entry = Source{};
  entry.answers = Share();
  entry.refilled = now;
}

DiscoveryLimiter::Source& DiscoveryLimiter::EntryFor(const asio::ip::address& source, Clock::time_point now) {
  if (auto it = sources_.find(source); it != sources_.end()) return it->second;
  if (sources_.size() >= limits_.max_sources) Recount(now);
  if (sources_.size() >= limits_.max_sources) {
    // Full of sources that ask: the newcomer shares the last entry with the
    // others beyond the table, and takes no place from one that asks.
    if (!shared_used_) Fill(shared_, now);
    shared_used_ = true;
    return shared_;
  }
  Source& entry = sources_[source];
  Fill(entry, now);
  return entry;
}

bool DiscoveryLimiter::Admit(const asio::ip::address& source, Clock::time_point now) {
  // The share follows the number of sources; counted a few times a window.
  if (now - counted_ >= limits_.window / 8) Recount(now);
  Source& own = EntryFor(source, now);
  own.last_asked = now;
  if (now - all_started_ >= limits_.window) {
    all_started_ = now;
    all_answered_ = 0;
  }
  // An answer is spent also when the total refuses it: a source that asks above
  // its share does not save answers up for the start of the next window.
  const bool share_left = Refill(own, Share(), now);
  if (share_left) own.answers -= 1;
  const bool floor = !own.last_answered || now - *own.last_answered >= limits_.window;
  if (floor || (share_left && all_answered_ < limits_.total)) {
    own.last_answered = now;
    ++all_answered_;
    return true;
  }
  ++dropped_;
  return false;
}

bool DiscoveryLimiter::Spent(const asio::ip::address& source, Clock::time_point now) {
  const auto it = sources_.find(source);
  if (it == sources_.end()) return false;
  Source& own = it->second;
  const bool floor = !own.last_answered || now - *own.last_answered >= limits_.window;
  if (floor || Refill(own, Share(), now)) return false;
  ++dropped_;
  return true;
}

DiscoveryResponder::DiscoveryResponder(Deps deps) : deps_(std::move(deps)) {}

DiscoveryResponder::~DiscoveryResponder() { Stop(); }

bool DiscoveryResponder::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return true;
  try {
    if (deps_.is_port_in_use && deps_.on_port_occupied && deps_.is_port_in_use(deps_.request_port))
      deps_.on_port_occupied(deps_.request_port);
  } catch (...) {
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(deps_.request_port);
  if (::inet_pton(AF_INET, deps_.listen_address.c_str(), &local.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t length = sizeof local;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    if (wake >= 0) ::close(wake);
    return false;  // the service runs without discovery
  }
  try {
    thread_ = std::thread([this, fd, wake] { Run(fd, wake); });
  } catch (...) {
    ::close(fd);
    ::close(wake);
    return false;
  }
  socket_ = fd;
  wake_ = wake;
  port_ = ntohs(local.sin_port);
  return true;
}

void DiscoveryResponder::Stop() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(socket_);
  ::close(wake_);
  socket_ = wake_ = -1;
  port_ = 0;
}

bool DiscoveryResponder::Active() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

uint16_t DiscoveryResponder::Port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void DiscoveryResponder::Run(int socket, int wake) {
  // Datagrams are taken in batches. Only a request that would be answered is
  // weighed by the limiter: garbage, however many send it, spends no answers.
  // A flood costs little all the same: what comes from an address with no
  // answer left is dropped unread.
  constexpr int kBatch = 16;
  constexpr size_t kLargest = 8192;  // a request is about a hundred bytes
  DiscoveryLimiter limiter(deps_.limits);
  std::vector<char> storage(kBatch * kLargest);
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> pieces{};
  std::array<sockaddr_in, kBatch> senders{};
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    for (int i = 0; i < kBatch; ++i) {
      pieces[i] = {storage.data() + i * kLargest, kLargest};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // An error here is a reply that could not be delivered earlier; it is dropped.
    const int received = ::recvmmsg(socket, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    const auto now = DiscoveryLimiter::Clock::now();
    for (int i = 0; i < received; ++i) {
      const sockaddr_in& sender = senders[i];
      if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;  // too large to be a request
      const asio::ip::address source = asio::ip::address_v4(ntohl(sender.sin_addr.s_addr));
      if (limiter.Spent(source, now)) continue;
      try {
        const auto client = ClientOf(std::string_view(storage.data() + i * kLargest, messages[i].msg_len));
        if (!client || !limiter.Admit(source, now)) continue;
        const std::string reply = ReplyFor(*client);
        // Always to the address the datagram came from, never to one named inside it.
        sockaddr_in to = sender;
        to.sin_port = htons(deps_.reply_port);
        ::sendto(socket, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        ++answered_;
      } catch (...) {
      }
    }
    dropped_ = limiter.Dropped();
  }
}

std::optional<std::string> DiscoveryResponder::ClientOf(std::string_view text) const {
  const auto request = TJSONFunc::ParseJSONObject(text);
  if (!request) return std::nullopt;
  if (!EqualsNoCase(TJSONFunc::GetString(*request, "APP"), "BridgeClient")) return std::nullopt;
  const std::string wanted = TJSONFunc::GetString(*request, "ServiceName");
  if (!wanted.empty() && !EqualsNoCase(wanted, deps_.service_name)) return std::nullopt;
  if (!EqualsNoCase(TJSONFunc::GetString(*request, "CMDType"), "HostBrowser")) return std::nullopt;
  return TJSONFunc::GetString(*request, "Client");
}

std::string DiscoveryResponder::ReplyFor(const std::string& client) const {
  std::string ip = deps_.local_ip ? deps_.local_ip() : std::string();
  if (!client.empty() && EqualsNoCase(client, ip)) ip = deps_.local_host ? deps_.local_host() : "127.0.0.1";
  const bool started = deps_.server_started && deps_.server_started();
  const uint16_t port = deps_.server_port ? deps_.server_port() : 0;

  Json reply;
  reply["APP"] = "BridgeService";
  reply["CMDType"] = "HostBrowser";
  reply["DataSnap"]["ServiceName"] = deps_.service_name;
  reply["DataSnap"]["IP"] = ip;
  reply["DataSnap"]["Port"] = std::to_string(port);
  reply["DataSnap"]["Active"] = started ? "-1" : "0";
  return ToAscii(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<std::string> DiscoveryResponder::ReplyTo(std::string_view request) const {
  const auto client = ClientOf(request);
  if (!client) return std::nullopt;
  return ReplyFor(*client);
}

}  // namespace pv
