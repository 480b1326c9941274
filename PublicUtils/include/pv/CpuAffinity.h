// Pinning the main loop's thread to one CPU, and where the process's other
// threads run then.
//
// A wake-up on a CPU that has been idle for a while costs tens of microseconds
// (its idle state, under virtualisation the halted virtual CPU), one on a CPU
// that has just run the waker's partner a few. A round trip through the service
// wakes the main loop and a connection's receive thread in turn; pinned, the
// main loop keeps its CPU warm, and the threads started after the pin are kept
// on the CPUs close to it, so that the receive threads are woken there too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

// CPU numbers, ascending, each once.
using CpuList = std::vector<int>;

// The kernel's list form ("0-3,8,10-11", as in sysfs). Throws
// std::invalid_argument when the text is not of that form.
CpuList ParseCpuList(std::string_view text);
std::string FormatCpuList(const CpuList& cpus);

// The CPUs the calling thread may run on.
CpuList AllowedCpus();

// What the user named: a CPU number, or "auto" for the CPU the process starts on.
struct CpuChoice {
  bool automatic = false;
  int cpu = -1;  // when not automatic
};
// Throws std::invalid_argument with a message for the user.
CpuChoice ParseCpuChoice(std::string_view text);
// The CPU the choice names, `current` for "auto". Throws std::invalid_argument
// when it is not in `allowed`.
int ResolveCpu(const CpuChoice& choice, const CpuList& allowed, int current);

// The CPUs close to `cpu` that are in `allowed`: those sharing its level-2
// cache, else the hardware threads of its core, else `cpu` alone. `cpu_root`
// is the kernel's CPU folder (a test passes a tree of its own).
CpuList NeighbourCpus(int cpu, const CpuList& allowed,
                      const std::filesystem::path& cpu_root = "/sys/devices/system/cpu");

// Pins the calling thread to `cpu`, and makes every thread the process creates
// afterwards, whichever thread creates it, start on `others` (the default
// attributes of new threads) instead of inheriting its creator's CPUs. Call it
// before the process starts threads: those already running keep their CPUs.
// Throws std::system_error.
void PinCallingThread(int cpu, const CpuList& others);

}  // namespace pv
