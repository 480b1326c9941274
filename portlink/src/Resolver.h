// Host names to addresses for the connect task. An address, or a name that the
// hosts file lists, is answered at once without any resolver. Other names are
// looked up on libc's resolver threads (getaddrinfo_a): one lookup per name at a
// time (a caller asking for a name whose lookup is under way joins it), at most
// kMaxLookups in flight in the process for connections that still hold them. A
// caller waits for the lookup's completion, its wake descriptor or its deadline.
// A lookup that no connection holds any more gives its slot up and is left to
// libc until done (at most kMaxAbandonedLookups of them), then dropped; one still
// in flight at unload is left to libc for good, without any descriptor of ours
// (no code of the library runs on libc's threads).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Socket.h"

namespace pv::portlink {

struct Address {
  int family = 0, socktype = 0, protocol = 0;
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Lookups by name in flight at once in the process for connections that hold
// them, and lookups that no connection holds any more, left to finish.
constexpr size_t kMaxLookups = 8;
constexpr size_t kMaxAbandonedLookups = 32;

struct Lookup;

// A connection's hold on the lookup of its host's name: kept between attempts,
// so that a retry joins the lookup under way instead of asking again, and let go
// when the connection is freed (or asks for another name).
class LookupHold {
 public:
  LookupHold() = default;
  ~LookupHold() { Reset(); }
  LookupHold(const LookupHold&) = delete;
  LookupHold& operator=(const LookupHold&) = delete;
  void Reset();

 private:
  friend SocketResult ResolveHost(const std::string&, int, bool, int, std::chrono::steady_clock::time_point,
                                  std::vector<Address>&, LookupHold&);
  std::shared_ptr<Lookup> lookup_;
};

// The addresses of `host` with `port` set; `passive` for a local address to bind.
// `wake_fd` (an eventfd, or -1) becoming readable abandons the wait; `hold` keeps
// a lookup that did not finish in time for the next attempt.
SocketResult ResolveHost(const std::string& host, int port, bool passive, int wake_fd,
                         std::chrono::steady_clock::time_point deadline, std::vector<Address>& out, LookupHold& hold);

}  // namespace pv::portlink
