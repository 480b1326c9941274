// The virtual serial port control on Linux pseudo-terminals: each port is a pty
// owned by the process, reachable through a symbolic link named after the port
// in the port folder. Events are delivered on the main loop (pv::MainLoop).
#pragma once

#include <memory>
#include <string>

#include "pv/VirtualPort.h"

namespace pv {

struct PtyPortSettings {
  std::string port_folder = "/dev";  // where the links live
  // The slave node is the service user's, mode 0600; a group named here gets it too (mode 0660).
  std::string group;
  int32_t initial_baudrate = 9600;
};

// What a port keeps of the application's side for its bridge: beyond
// kPtyHoldBack bytes not yet taken (marks and settings counted as kControlCost
// each) the port stops reading, so that the application's writes block. While
// the bridge takes nothing, a close still takes what the pty holds of its
// session (about 20 KB at most), and sessions come and go: up to kPtyOutboxCap.
// Beyond it a close leaves the session's last bytes in the pty, where the next
// application's writes wait behind them, and is told once there is room; at
// the cap, sessions that leave nothing to send are not told.
inline constexpr size_t kPtyHoldBack = 64u << 10;
inline constexpr size_t kPtyOutboxCap = kPtyHoldBack + (64u << 10);

// Valid port names: letters, digits, '_' and '-', 1 to 32 characters.
bool IsValidPortName(const std::string& name);

// The bus runs on the current main loop (MainLoop::Current() must exist).
// Names match without regard to letter case: CreateOrAttach("com5") over a live
// "COM5" returns that port and renames its link to the new spelling.
std::shared_ptr<IVirtualPortBus> MakePtyPortBus(const PtyPortSettings& settings);

}  // namespace pv
