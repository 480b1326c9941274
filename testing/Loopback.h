// A listening TCP socket on 127.0.0.1 at a port the kernel picks.
#pragma once

#include <cstdint>

namespace pv::testing {

// The socket (close-on-exec, blocking); `port` gets the picked port. Throws
// std::runtime_error when the socket cannot be made.
int ListenOnLoopback(uint16_t& port, int backlog);

}  // namespace pv::testing
