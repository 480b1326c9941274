// Paths that drop packets without an answer, as a pulled cable, a vanished
// device or a filtering firewall do: nftables rules in the calling process's
// network namespace (one that the test made) that drop every arriving packet
// that matches. Needs the `nft` program (package nftables).
#pragma once

#include <string>
#include <vector>

namespace pv::testing {

// Drops from now on every packet that arrives and matches one of `matches`,
// each an nftables match ("ip daddr 10.88.0.5", "tcp sport 4001"). "" on
// success, else what failed.
std::string DropArriving(const std::vector<std::string>& matches);

// Lets every packet through again; "" on success.
std::string StopDropping();

}  // namespace pv::testing
