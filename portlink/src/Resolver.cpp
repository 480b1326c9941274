#include "Resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace pv::portlink {
namespace {

using Clock = std::chrono::steady_clock;

SocketResult LookupFailure(const std::string& host, int rc) {
  return Failure("Host " + host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
}

addrinfo Hints(bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  return hints;
}

void Append(const addrinfo* list, std::vector<Address>& out) {
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    address.family = ai->ai_family;
    address.socktype = ai->ai_socktype;
    address.protocol = ai->ai_protocol;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    out.push_back(address);
  }
}

// An address given as text; needs no resolver.
int Numeric(const std::string& text, bool passive, std::vector<Address>& out) {
  addrinfo hints = Hints(passive);
  hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(text.c_str(), nullptr, &hints, &result);
  if (rc == 0) {
    Append(result, out);
    freeaddrinfo(result);
  }
  return rc;
}

// The addresses the hosts file gives the name (letter case does not count).
std::vector<std::string> HostsFileAddresses(const std::string& name) {
  std::vector<std::string> addresses;
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, alias;
    if (!(fields >> address)) continue;
    while (fields >> alias)
      if (strcasecmp(alias.c_str(), name.c_str()) == 0) addresses.push_back(address);
  }
  return addresses;
}

void SetPort(std::vector<Address>& addresses, int port) {
  for (Address& address : addresses) {
    if (address.family == AF_INET) reinterpret_cast<sockaddr_in&>(address.storage).sin_port = htons(uint16_t(port));
    if (address.family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address.storage).sin6_port = htons(uint16_t(port));
  }
}

// One lookup of a name on libc's resolver threads, shared by every caller that
// waits for it.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
  int done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once done
  bool done = false;
  int rc = 0;
  std::vector<Address> addresses;  // port 0
  ~Lookup() {
    if (request.ar_result) freeaddrinfo(request.ar_result);
    if (done_fd >= 0) ::close(done_fd);
  }
};

// The lookups in flight. libc signals each completion by posting a semaphore
// from a thread of its own (sem_post is libc's, so nothing of this library runs
// there, also after unloading); the dispatcher thread then hands the results
// over and wakes the waiters.
class Lookups {
 public:
  ~Lookups() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // libc may still write into these: they stay for good.
      for (auto& [key, lookup] : in_flight_) new std::shared_ptr<Lookup>(lookup);
      in_flight_.clear();
    }
    if (notice_) sem_post(notice_);
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  // The lookup of the name under way, or a new one; none (with the failure) when
  // the bound is reached or libc refuses.
  std::shared_ptr<Lookup> Join(const std::string& name, bool passive, SocketResult& failure) {
    const std::string key = (passive ? "p:" : "a:") + name;
    std::lock_guard lock(mutex_);
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) return it->second;
    if (in_flight_.size() >= kMaxLookups) {
      failure = Failure("Host " + name + ": too many name lookups under way.");
      return nullptr;
    }
    if (!notice_) {
      notice_ = new sem_t;  // never freed: libc may post it after unloading
      sem_init(notice_, 0, 0);
    }
    if (!dispatcher_.joinable()) dispatcher_ = std::thread([this] { Dispatch(); });
    auto lookup = std::make_shared<Lookup>();
    lookup->name = name;
    lookup->hints = Hints(passive);
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    sigevent notice{};
    notice.sigev_notify = SIGEV_THREAD;
    // sem_post takes the one pointer that the notice passes (a union of a pointer
    // is passed as that pointer on the platforms this runs on).
    notice.sigev_notify_function = reinterpret_cast<void (*)(sigval)>(reinterpret_cast<void (*)()>(&sem_post));
    notice.sigev_value.sival_ptr = notice_;
    gaicb* list[] = {&lookup->request};
    if (const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notice); rc != 0) {
      failure = LookupFailure(name, rc);
      return nullptr;
    }
    in_flight_.emplace(key, lookup);
    return lookup;
  }

  // False while the lookup runs.
  bool Result(const Lookup& lookup, int& rc, std::vector<Address>& addresses) {
    std::lock_guard lock(mutex_);
    if (!lookup.done) return false;
    rc = lookup.rc;
    addresses = lookup.addresses;
    return true;
  }

 private:
  void Dispatch() {
    for (;;) {
      while (sem_wait(notice_) != 0 && errno == EINTR) {
      }
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        Lookup& lookup = *it->second;
        const int rc = gai_error(&lookup.request);
        if (rc == EAI_INPROGRESS) {
          ++it;
          continue;
        }
        lookup.rc = rc;
        if (rc == 0) Append(lookup.request.ar_result, lookup.addresses);
        lookup.done = true;
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(lookup.done_fd, &one, sizeof one);
        it = in_flight_.erase(it);
      }
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Lookup>> in_flight_;
  sem_t* notice_ = nullptr;
  std::thread dispatcher_;
  bool stopping_ = false;
};

Lookups g_lookups;

}  // namespace

SocketResult ResolveHost(const std::string& host, int port, bool passive, int wake_fd, Clock::time_point deadline,
                         std::vector<Address>& out) {
  if (host.empty()) return Failure("No host to connect to.");
  std::vector<Address> found;
  const int rc = Numeric(host, passive, found);
  if (rc != 0 && rc != EAI_NONAME) return LookupFailure(host, rc);
  if (rc == EAI_NONAME)
    for (const std::string& address : HostsFileAddresses(host)) Numeric(address, passive, found);
  if (found.empty()) {
    SocketResult failure;
    const auto lookup = g_lookups.Join(host, passive, failure);
    if (!lookup) return failure;
    int lookup_rc = 0;
    while (!g_lookups.Result(*lookup, lookup_rc, found)) {
      const int left = MsLeft(deadline);
      if (left == 0) return Failure("Host " + host + ": the name lookup timed out.");
      pollfd fds[2] = {{lookup->done_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, wake_fd >= 0 ? 2 : 1, left) < 0 && errno != EINTR)
        return Failure(std::string("Host ") + host + ": " + std::strerror(errno));
      if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Failure("Connect abandoned: the connection was closed.");
    }
    if (lookup_rc != 0) return LookupFailure(host, lookup_rc);
  }
  SetPort(found, port);
  out = std::move(found);
  return {};
}

}  // namespace pv::portlink
