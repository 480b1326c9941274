// Host, path and port helpers: where the program, the library and the data folder
// lie, the machine's addresses, port tests and the fixed time stamp texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

// The command-line arguments without the program name. The service sets them from
// main's argv; a library reads its host's from /proc/self/cmdline on first use.
void SetParamList(int argc, const char* const* argv);
std::vector<std::string> GetParamList();

// The running program (inside a library: the program that loaded it) and its folder,
// with a trailing '/'.
std::string GetAppFileName();
std::string GetAppPath();
// The module (shared library or program) that holds the calling copy of this code,
// its file name without the folder, and its folder with a trailing '/'.
std::string GetDLLFileName();
std::string GetDLLName();
std::string GetDLLPath();

// The folder of the files kept "beside the program" (language files, databases,
// logs, scripts), with a trailing '/'. In order: SetDataPath, the argument
// "--data-dir=<folder>", the environment variable PORTVANE_DATA_DIR, the program's
// folder.
inline constexpr std::string_view kDataDirArgument = "--data-dir=";
inline constexpr const char* kDataDirEnvironment = "PORTVANE_DATA_DIR";
void SetDataPath(const std::string& folder);  // empty: back to the default order
std::string GetDataPath();

// IPv4 addresses of interfaces that are up and not loopback, in getifaddrs order.
std::vector<std::string> GetLocalIPList();
// The first of them, "127.0.0.1" when there is none.
std::string GetLocalIP();
// All of them joined by ",", "127.0.0.1" when there is none.
std::string GetLocalIPs();
// True only when a TCP socket cannot be bound to 0.0.0.0:port because the address
// is in use (bound with SO_REUSEADDR: a port in TIME_WAIT is free).
bool IsPortInUse(int port);
// "localhost" when an argument "local=<anything>" (name in any letter case) was
// given, else "127.0.0.1".
std::string GetLocalHost();
// Empty, "localhost", "127.0.0.1" or the machine's first address, letter case ignored.
bool IsLocalHost(std::string_view host);

using TDateTime = std::chrono::system_clock::time_point;
// Local time as "hh:nn:ss zzz" (14:03:07 045).
std::string FormatLogTime(TDateTime time);
// Local time as "yyyy-mm-dd hh:nn:ss".
std::string FormatDateTime(TDateTime time);
// Local date as "yyyy-mm-dd".
std::string FormatDate(TDateTime time);

}  // namespace pv
