// Host names to addresses for the connect task. An address, or a name that the
// hosts file lists, is answered at once without any resolver. Other names are
// looked up on libc's resolver threads (getaddrinfo_a): one lookup per name at a
// time (a caller asking for a name whose lookup is under way joins it), at most
// kMaxLookups in flight in the process. A caller waits for the lookup's completion
// notice, its wake descriptor or its deadline; a lookup it gives up stays with
// libc until done and is then dropped, and one still in flight at unload is left
// to libc for good (no code of the library runs on libc's threads).
#pragma once

#include <sys/socket.h>

#include <chrono>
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

// Lookups by name in flight at once, in the process.
constexpr size_t kMaxLookups = 8;

// The addresses of `host` with `port` set; `passive` for a local address to bind.
// `wake_fd` (an eventfd, or -1) becoming readable abandons the wait.
SocketResult ResolveHost(const std::string& host, int port, bool passive, int wake_fd,
                         std::chrono::steady_clock::time_point deadline, std::vector<Address>& out);

}  // namespace pv::portlink
