/*
 * Finds services over UDP: a JSON request leaves through the listener's socket, and a listener
 * thread reads the replies from that same socket. A reply goes to the callback while a callback
 * search runs, otherwise into the queue that SearchExt drains. mutex_ guards the search state and
 * the queue, listener_mutex_ the socket and its thread; where both are needed, listener_mutex_ is
 * taken first. The listener's own code takes only mutex_, so it can be joined under
 * listener_mutex_.
 */
#include "HostBrowser.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "pv/Base.h"
#include "pv/TextFunc.h"

namespace pv::portdeck {
namespace {

bool IsBroadcastHost(const std::string& host) { return host.empty() || EqualsNoCase(host, "255.255.255.255"); }

// A host-browser reply of a service ("APP" "BridgeService", "CMDType" "HostBrowser").
bool IsServiceReply(const Json& reply) {
  return EqualsNoCase(TJSONFunc::GetString(reply, "APP"), "BridgeService") &&
         EqualsNoCase(TJSONFunc::GetString(reply, "CMDType"), "HostBrowser");
}

// The address is in network byte order; after ntohl the first octet is on top, and 127 there means
// loopback. When the interfaces cannot be listed, other addresses count as not local.
bool IsLocalAddress(in_addr_t address) {
  if ((ntohl(address) >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == address;
  }
  freeifaddrs(list);
  return found;
}

// A numeric address is taken as it is, without a lookup. An empty result means that the name is
// unknown: SendRequest then throws, and a filter built from it accepts no source by address.
std::vector<in_addr_t> ResolveIPv4(const std::string& host) {
  std::vector<in_addr_t> addresses;
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    addresses.push_back(literal.s_addr);
    return addresses;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type, so that an address is not listed again for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return addresses;
  for (addrinfo* it = result; it; it = it->ai_next)
    addresses.push_back(reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(result);
  return addresses;
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool HostBrowser::HostFilter::Accepts(in_addr_t source) const {
  if (any) return true;
  // A request to this machine may be answered from the address of another of its interfaces, so
  // they all count.
  if (local && IsLocalAddress(source)) return true;
  for (in_addr_t address : addresses)
    if (address == source) return true;
  return false;
}

HostBrowser::HostFilter HostBrowser::FilterFor(const std::string& host) {
  HostFilter filter;
  if (IsBroadcastHost(host)) return filter;
  filter.any = false;
  filter.local = IsLocalHost(host);
  filter.addresses = ResolveIPv4(host);
  return filter;
}

HostBrowser::HostBrowser(HostBrowserSettings settings) : settings_(settings) {}

HostBrowser::~HostBrowser() { Shutdown(); }

void HostBrowser::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Set before closing: OpenListener reads the flag under listener_mutex_, so it either sees it
    // and throws, or has finished opening and CloseListener below ends that listener.
    shutting_down_ = true;
  }
  changed_.notify_all();
  CloseListener();
}

void HostBrowser::InitServiceBrowser() {
  try {
    OpenListener();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("InitServiceBrowser:") + e.what());
  }
}

bool HostBrowser::ListenerOpen() {
  std::lock_guard lock(listener_mutex_);
  return fd_ >= 0;
}

// Does nothing when already open. The fields are set only after the socket, the bind and the
// eventfd have succeeded, so after a failure there fd_ is still negative and a later call can try
// again.
void HostBrowser::OpenListener() {
  std::lock_guard lock(listener_mutex_);
  if (fd_ >= 0) return;
  {
    std::lock_guard state(mutex_);
    if (shutting_down_) throw std::runtime_error("the library is being unloaded");
  }
  // Asked before binding, because with SO_REUSEADDR bind can succeed on a UDP port that another
  // socket with that option already uses.
  if (IsPortInUse(settings_.listen_port))
    throw std::runtime_error("端口\"" + std::to_string(settings_.listen_port) + "\"已被其他程序占用");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(ErrnoText("socket"));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Without this option the system refuses to send to the broadcast address.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(settings_.listen_port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The text is made before close, which may change errno.
    const std::string message = ErrnoText("bind");
    close(fd);
    throw std::runtime_error(message);
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const std::string message = ErrnoText("eventfd");
    close(fd);
    throw std::runtime_error(message);
  }
  fd_ = fd;
  wake_fd_ = wake_fd;
  // The thread gets copies of the descriptors, so it never reads the guarded fields.
  listener_ = std::thread([this, fd, wake_fd] { ListenLoop(fd, wake_fd); });
}

void HostBrowser::CloseListener() {
  std::lock_guard lock(listener_mutex_);
  if (fd_ < 0) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow, which a single wake cannot reach.
  }
  // Not joinable when starting the thread failed after fd_ was set. Closing the descriptors must
  // wait for the join, or the loop could poll a number that has been given to another file.
  if (listener_.joinable()) listener_.join();
  close(fd_);
  close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
}

void HostBrowser::ListenLoop(int fd, int wake_fd) {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut off.
  std::string buffer(65536, '\0');
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so that waiting datagrams do not delay the end.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // Does not block even though poll reported data: the system may still discard a datagram with
    // a bad checksum, and a blocked read would miss the wake.
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_length);
    if (n < 0) continue;  // errors of the listener's socket are ignored
    try {
      OnDatagram(std::string_view(buffer.data(), static_cast<size_t>(n)), from.sin_addr.s_addr);
    } catch (...) {
      // A bad datagram or a failing callback never ends the listener.
    }
  }
}

void HostBrowser::OnDatagram(std::string_view bytes, in_addr_t source) {
  received_.fetch_add(1);
  const std::optional<Json> reply = TJSONFunc::ParseJSONObject(bytes);
  if (!reply || !IsServiceReply(*reply)) return;
  std::string text = reply->dump();
  std::unique_lock lock(mutex_);
  if (search_running_ && callback_) {
    // During a callback search a reply from another host is dropped, not queued.
    if (!callback_filter_.Accepts(source)) return;
    const PortdeckTextFn callback = callback_;
    void* const context = context_;
    // Set before the lock is freed, so the end of the search waits for this call. The callback
    // runs unlocked and from local copies, because the search may clear the fields meanwhile.
    in_call_ = true;
    lock.unlock();
    try {
      callback(context, text.c_str());
    } catch (...) {
    }
    lock.lock();
    in_call_ = false;
    changed_.notify_all();
    return;
  }
  if (replies_.size() >= settings_.max_queued_replies) replies_.pop_front();  // the newest replies count most
  replies_.push_back({std::move(text), source});
  changed_.notify_all();
}

// Text that is not a JSON object counts as an empty one. Only missing keys are filled in, so
// {"Host":"pc1"} keeps its host and gains the other four, and a key given as empty stays empty.
Json HostBrowser::CompleteRequest(const std::string& arg_json) {
  Json request = TJSONFunc::ParseJSONObject(arg_json).value_or(Json::object());
  auto add = [&](const char* key, const std::string& value) {
    if (!request.contains(key)) request[key] = value;
  };
  add("APP", "BridgeClient");
  add("Client", GetLocalIP());
  add("Host", "");
  add("CMDType", "HostBrowser");
  add("ServiceName", "");
  return request;
}

void HostBrowser::SendRequest(const Json& request) {
  const std::string host = TJSONFunc::GetString(request, "Host");
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(settings_.request_port);
  if (IsBroadcastHost(host)) {
    target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  } else {
    const std::vector<in_addr_t> addresses = ResolveIPv4(host);
    if (addresses.empty()) throw std::runtime_error("unknown host \"" + host + "\"");
    // Only the first address is asked, though the reply filter accepts each address of the name.
    target.sin_addr.s_addr = addresses.front();
  }
  // ASCII on the wire: characters outside it travel as JSON escapes.
  const std::string text = request.dump(-1, ' ', true);
  // Held while sending, so that the socket cannot be closed in between.
  std::lock_guard lock(listener_mutex_);
  if (fd_ < 0) throw std::runtime_error("the host search listener is closed");
  if (sendto(fd_, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0)
    throw std::runtime_error(ErrnoText("sendto"));
}

bool HostBrowser::Pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // changed_ is also notified for replies; the condition makes such a wake-up go on waiting, so
  // only a shutdown shortens the pause.
  changed_.wait_for(lock, pause, [this] { return shutting_down_; });
  return !shutting_down_;
}

// With a callback, sends the request in rounds and reports replies until the search ends; without
// one, sends it once and pauses once. Returns false when a callback search is already running.
bool HostBrowser::Search(const std::string& arg_json, PortdeckTextFn callback, void* context) {
  const Json request = CompleteRequest(arg_json);
  // Resolved before taking the lock: a name lookup may take a while.
  HostFilter filter = callback ? FilterFor(TJSONFunc::GetString(request, "Host")) : HostFilter{};
  {
    std::lock_guard lock(mutex_);
    if (search_running_) return false;
    if (shutting_down_) throw std::runtime_error("the library is being unloaded");
    if (callback) {
      search_running_ = true;
      callback_ = callback;
      context_ = context;
      callback_filter_ = std::move(filter);
    }
  }
  // Ends a search with callback: the callback is dropped only once no call of it
  // runs, so the caller may free its context as soon as we return.
  auto end_search = [&] {
    // Without a callback the listener stays open, since SearchExt collects replies after this
    // method has returned.
    if (!callback) return;
    {
      std::unique_lock lock(mutex_);
      callback_ = nullptr;
      context_ = nullptr;
      // search_running_ stays true during this wait, so no new search can set its callback while
      // the old one is still being called.
      changed_.wait(lock, [this] { return !in_call_; });
      search_running_ = false;
    }
    // Called with mutex_ free: the listener thread may need it to finish, and the join would
    // otherwise never return.
    CloseListener();
  };
  try {
    OpenListener();
    const auto deadline = std::chrono::steady_clock::now() + settings_.search_time;
    for (int round = 1;; ++round) {
      SendRequest(request);
      if (!Pause(settings_.round_pause)) break;
      // Checked after the pause, so the last request also gets its time for replies: with
      // search_rounds at 3 and time left, three requests go out, each followed by a pause.
      if (!callback || round >= settings_.search_rounds || std::chrono::steady_clock::now() >= deadline) break;
    }
  } catch (...) {
    end_search();
    throw;
  }
  end_search();
  return true;
}

std::string HostBrowser::SearchExt(const std::string& arg_json) {
  Json result = Json::array();
  const std::optional<Json> arg = TJSONFunc::ParseJSONObject(arg_json);
  // Runs before the check of the argument, so a request goes out even when the check then throws.
  // The queue is not emptied first: replies that came in earlier are looked at too.
  Search(arg_json, nullptr, nullptr);
  if (!arg || !arg->contains("Host"))
    throw std::runtime_error("SearchHostExt: the argument must be a JSON object with \"Host\"");
  const std::string host = TJSONFunc::GetString(*arg, "Host");
  const bool broadcast = IsBroadcastHost(host);
  const HostFilter filter = FilterFor(host);

  // The time starts after the pause in Search, so it comes on top of that pause.
  const auto deadline = std::chrono::steady_clock::now() + settings_.search_time;
  std::unique_lock lock(mutex_);
  // Empties the queue, then waits for more. For one host the first pass that finds a match ends
  // it; a broadcast collects until the time is up, as any number of services may answer. Replies
  // that do not match are used up as well.
  for (;;) {
    while (!replies_.empty()) {
      const Reply reply = std::move(replies_.front());
      replies_.pop_front();
      const std::optional<Json> object = TJSONFunc::ParseJSONObject(reply.text);
      if (!object) continue;
      const Json* data = TJSONFunc::GetValue(*object, "DataSnap");
      if (!data || !TJSONFunc::GetValue(*data, "IP")) continue;
      if (!EqualsNoCase(TJSONFunc::GetString(*object, "CMDType"), "HostBrowser")) continue;
      // For one host only what that host sent counts, whatever a reply claims.
      if (!broadcast && !filter.Accepts(reply.source)) continue;
      result.push_back(*object);
    }
    if (!broadcast && !result.empty()) break;
    if (shutting_down_) break;
    // False only when the time is up with the queue still empty, so a reply that arrives at the
    // last moment is still read.
    if (changed_.wait_until(lock, deadline, [this] { return !replies_.empty() || shutting_down_; })) continue;
    break;
  }
  // Finding nothing is no failure: the answer is then {"SearchHost":[]}.
  Json answer = Json::object();
  answer["SearchHost"] = std::move(result);
  return answer.dump();
}

}  // namespace pv::portdeck
