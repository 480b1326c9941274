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
#include <utility>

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

}  // namespace

// One lookup of a name on libc's resolver threads, shared by every caller that
// waits for it.
struct Lookup {
  std::string key, name;
  addrinfo hints{};
  gaicb request{};
  int done_fd = -1;  // readable once done
  bool done = false;
  int rc = 0;
  std::vector<Address> addresses;  // port 0
  int holds = 0;                   // LookupHolds on it (under the lookups' lock)
  ~Lookup() {
    if (request.ar_result) freeaddrinfo(request.ar_result);
    if (done_fd >= 0) ::close(done_fd);
  }
};

namespace {

// The lookups in flight. libc signals each completion by posting a semaphore
// from a thread of its own (sem_post is libc's, so nothing of this library runs
// there, also after unloading); the dispatcher thread then hands the results
// over and wakes the waiters. It also looks every kLookMs while lookups are in
// flight: libc drops the notice of a lookup when it cannot start the thread that
// would post it.
class Lookups {
 public:
  ~Lookups() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // libc may still write into these: they stay for good, without our
      // descriptors (no one waits any more).
      auto keep_for_good = [](const std::shared_ptr<Lookup>& lookup) {
        if (lookup->done_fd >= 0) ::close(lookup->done_fd);
        lookup->done_fd = -1;
        new std::shared_ptr<Lookup>(lookup);
      };
      for (auto& [key, lookup] : in_flight_) keep_for_good(lookup);
      for (auto& [key, lookup] : abandoned_) keep_for_good(lookup);
      in_flight_.clear();
      abandoned_.clear();
    }
    if (notice_) sem_post(notice_);
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  // The lookup of the name under way, or a new one, held once more; none (with
  // the failure) when the bound is reached or it cannot be started.
  std::shared_ptr<Lookup> Join(const std::string& name, bool passive, SocketResult& failure) {
    const std::string key = (passive ? "p:" : "a:") + name;
    std::lock_guard lock(mutex_);
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) {
      ++it->second->holds;
      return it->second;
    }
    if (in_flight_.size() >= kMaxLookups || abandoned_.size() >= kMaxAbandonedLookups) {
      failure = Failure("Host " + name + ": too many name lookups under way.");
      return nullptr;
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->done_fd < 0) {
      failure = Failure("Host " + name + ": cannot wait for a name lookup: " + std::strerror(errno));
      return nullptr;
    }
    if (!notice_) {
      notice_ = new sem_t;  // never freed: libc may post it after unloading
      sem_init(notice_, 0, 0);
    }
    if (!dispatcher_.joinable()) dispatcher_ = std::thread([this] { Dispatch(); });
    lookup->key = key;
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
    lookup->holds = 1;
    in_flight_.emplace(key, lookup);
    sem_post(notice_);  // the dispatcher looks on while lookups are in flight
    return lookup;
  }

  // A hold let go: a lookup in flight that no connection holds any more leaves its
  // slot (libc drops it at once if it has not begun).
  void Release(const std::shared_ptr<Lookup>& lookup) {
    std::lock_guard lock(mutex_);
    if (--lookup->holds > 0 || lookup->done || stopping_) return;
    const auto it = in_flight_.find(lookup->key);
    if (it == in_flight_.end() || it->second != lookup) return;
    in_flight_.erase(it);
    if (gai_cancel(&lookup->request) == EAI_CANCELED) return;
    abandoned_.emplace(lookup->key, lookup);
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
  static constexpr int kLookMs = 200;

  void Dispatch() {
    for (;;) {
      bool in_flight;
      {
        std::lock_guard lock(mutex_);
        in_flight = !in_flight_.empty() || !abandoned_.empty();
      }
      if (in_flight) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kLookMs * 1000000L;
        until.tv_sec += until.tv_nsec / 1000000000L;
        until.tv_nsec %= 1000000000L;
        while (sem_clockwait(notice_, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
        }
      } else {
        while (sem_wait(notice_) != 0 && errno == EINTR) {
        }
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
      std::erase_if(abandoned_, [](const auto& entry) { return gai_error(&entry.second->request) != EAI_INPROGRESS; });
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Lookup>> in_flight_;  // by name, held
  std::multimap<std::string, std::shared_ptr<Lookup>> abandoned_;
  sem_t* notice_ = nullptr;
  std::thread dispatcher_;
  bool stopping_ = false;
};

Lookups g_lookups;

}  // namespace

void LookupHold::Reset() {
  if (lookup_) g_lookups.Release(std::exchange(lookup_, nullptr));
}

SocketResult ResolveHost(const std::string& host, int port, bool passive, int wake_fd, Clock::time_point deadline,
                         std::vector<Address>& out, LookupHold& hold) {
  if (host.empty()) return Failure("No host to connect to.");
  std::vector<Address> found;
  const int rc = Numeric(host, passive, found);
  if (rc != 0 && rc != EAI_NONAME) return LookupFailure(host, rc);
  if (rc == EAI_NONAME)
    for (const std::string& address : HostsFileAddresses(host)) Numeric(address, passive, found);
  if (found.empty()) {
    SocketResult failure;
    auto joined = g_lookups.Join(host, passive, failure);
    hold.Reset();  // after the join: a retry keeps its lookup held throughout
    if (!joined) return failure;
    hold.lookup_ = std::move(joined);
    const Lookup* lookup = hold.lookup_.get();
    int lookup_rc = 0;
    while (!g_lookups.Result(*lookup, lookup_rc, found)) {
      const int left = MsLeft(deadline);
      if (left == 0) return Failure("Host " + host + ": the name lookup timed out.");
      pollfd fds[2] = {{lookup->done_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, wake_fd >= 0 ? 2 : 1, left) < 0 && errno != EINTR)
        return Failure(std::string("Host ") + host + ": " + std::strerror(errno));
      if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Failure("Connect abandoned: the connection was closed.");
    }
    hold.Reset();  // done: nothing left to join
    if (lookup_rc != 0) return LookupFailure(host, lookup_rc);
  }
  SetPort(found, port);
  out = std::move(found);
  return {};
}

}  // namespace pv::portlink
