// How many descriptors the connections in the handshake may hold. They come
// last: bridges (pseudo-terminals, sockets), databases and sessions need
// descriptors of their own, and a flood of strangers must never take those.
#pragma once

#include <cstddef>
#include <optional>

namespace pv::rpc {

// Never fewer handshakes than this, so that a flood only ever evicts its own
// while a client from another source proves the secret.
inline constexpr size_t kMinHandshakeRoom = 16;

// The descriptors kept free for everything but handshakes: a quarter of the
// limit, at least 32 and at most 1024.
size_t DescriptorReserve(size_t limit);

// What is left of `limit` for handshakes once `open_elsewhere` (every open
// descriptor that is not a handshake's) and the reserve are counted; at most
// `cap`, and else at least kMinHandshakeRoom.
size_t HandshakeRoom(size_t cap, size_t limit, size_t open_elsewhere);

// The process's soft limit of open descriptors (SIZE_MAX: none).
size_t DescriptorLimit();
// Raises the soft limit as far as the hard limit allows.
void RaiseDescriptorLimit();
// The descriptors the process holds open: all of its limit when not even one
// more can be opened; nullopt when they cannot be counted.
std::optional<size_t> OpenDescriptors();

}  // namespace pv::rpc
