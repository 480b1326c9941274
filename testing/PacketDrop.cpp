/*
 * Drives the nft program through the shell to keep one table whose chain hooks into input and
 * holds a drop rule for each match.
 */
#include "PacketDrop.h"

#include <cstdlib>

namespace pv::testing {
namespace {

constexpr const char* kTable = "inet pv_drop";

std::string Nft(const std::string& command) {
  if (std::system(("nft " + command + " >/dev/null 2>&1").c_str()) != 0) return "\"nft " + command + "\" failed";
  return {};
}

}  // namespace

std::string DropArriving(const std::vector<std::string>& matches) {
  // The chain's braces and semicolons are in single quotes because the shell would otherwise
  // interpret them.
  std::vector<std::string> commands{
      std::string("add table ") + kTable,
      std::string("add chain ") + kTable + " in '{ type filter hook input priority 0; policy accept; }'"};
  for (const std::string& match : matches)
    commands.push_back(std::string("add rule ") + kTable + " in " + match + " drop");
  for (const std::string& command : commands)
    if (std::string error = Nft(command); !error.empty()) return error;
  return {};
}

// Deleting the table removes its chain and rules with it.
std::string StopDropping() { return Nft(std::string("delete table ") + kTable); }

}  // namespace pv::testing
