/*
 * Answers questions about the process and its machine from Linux sources: /proc for the command
 * line and the program file, the dynamic loader for the module, getifaddrs and a trial bind for
 * the network. The argument list and the data folder override are the state kept between calls,
 * both guarded by one mutex; paths and addresses are looked up afresh on each call. The data
 * folder and the local host name both depend on the argument list, so a SetParamList call has to
 * come before the calls that should see its arguments.
 */
#include "pv/Base.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include "pv/TextFunc.h"

namespace pv {
namespace {

// Not recursive: a function that holds it must not call another that locks it, such as
// GetParamList.
std::mutex g_mutex;
// Without a value until set or first read; an empty list counts as set and is not read again.
std::optional<std::vector<std::string>> g_params;
std::string g_data_path;

// The kernel ends each argument with a NUL, so "svc\0local=1\0" gives "svc" and "local=1", and the
// first is then dropped. Two NULs in a row give an empty argument, which is kept. An unreadable
// file gives an empty list.
std::vector<std::string> ReadOwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Keeps the slash: "/opt/a/b.so" gives "/opt/a/". A name without one, the empty name included,
// gives "./".
std::string FolderOf(const std::string& file) {
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

// A marker whose address lies in the module that holds this copy of the code.
int g_module_marker;

std::tm LocalTime(TDateTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

int Milliseconds(TDateTime time) {
  const auto since_epoch = time.time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  // The remainder takes the sign of the dividend, so a time before the epoch can give -1, which
  // becomes 999; the result stays within 0 to 999.
  if (ms < 0) ms += 1000;
  return static_cast<int>(ms);
}

}  // namespace

void SetParamList(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  std::lock_guard lock(g_mutex);
  g_params = std::move(args);
}

std::vector<std::string> GetParamList() {
  std::lock_guard lock(g_mutex);
  if (!g_params) g_params = ReadOwnCommandLine();
  return *g_params;
}

std::string GetAppFileName() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string GetAppPath() { return FolderOf(GetAppFileName()); }

std::string GetDLLFileName() {
  Dl_info info{};
  // The loader maps the marker's address back to the file it was loaded from, which is how a
  // library finds itself rather than its host.
  if (dladdr(&g_module_marker, &info) && info.dli_fname && info.dli_fname[0]) {
    std::error_code ec;
    const auto absolute = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::string(info.dli_fname) : absolute.string();
  }
  return GetAppFileName();
}

std::string GetDLLName() {
  const std::string file = GetDLLFileName();
  // Without a slash, npos + 1 wraps to 0 and the whole name is returned.
  return file.substr(file.rfind('/') + 1);
}

std::string GetDLLPath() { return FolderOf(GetDLLFileName()); }

void SetDataPath(const std::string& folder) {
  std::lock_guard lock(g_mutex);
  g_data_path = folder;
}

std::string GetDataPath() {
  {
    // The block releases the mutex before GetParamList locks it again; holding it longer would
    // deadlock.
    std::lock_guard lock(g_mutex);
    if (!g_data_path.empty()) return WithSlash(g_data_path);
  }
  // An argument with nothing after the '=' is passed over, and the search goes on.
  for (const auto& arg : GetParamList())
    if (arg.starts_with(kDataDirArgument) && arg.size() > kDataDirArgument.size())
      return WithSlash(arg.substr(kDataDirArgument.size()));
  if (const char* env = std::getenv(kDataDirEnvironment); env && env[0]) return WithSlash(env);
  return GetAppPath();
}

std::vector<std::string> GetLocalIPList() {
  std::vector<std::string> ips;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ips;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) ips.emplace_back(text);
  }
  freeifaddrs(list);
  return ips;
}

std::string GetLocalIP() {
  const auto ips = GetLocalIPList();
  return ips.empty() ? "127.0.0.1" : ips.front();
}

std::string GetLocalIPs() {
  const auto ips = GetLocalIPList();
  return ips.empty() ? "127.0.0.1" : fmt::format("{}", fmt::join(ips, ","));
}

bool IsPortInUse(int port) {
  // Tested before the cast to 16 bits, which would turn 65536 into 0.
  if (port < 0 || port > 65535) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // errno is read right after the failed bind, before close can change it. Other failures, such as
  // a lack of permission for a low port, count as not in use.
  const bool in_use = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  close(fd);
  return in_use;
}

std::string GetLocalHost() {
  for (const auto& arg : GetParamList()) {
    const auto eq = arg.find('=');
    // The whole name before the first '=' must match: "LOCAL=1" does, "--local=1" does not.
    if (eq != std::string::npos && EqualsNoCase(std::string_view(arg).substr(0, eq), "local")) return "localhost";
  }
  return "127.0.0.1";
}

bool IsLocalHost(std::string_view host) {
  // The interfaces are enumerated only when the cheaper tests have failed.
  return host.empty() || EqualsNoCase(host, "localhost") || host == "127.0.0.1" || EqualsNoCase(host, GetLocalIP());
}

std::string FormatLogTime(TDateTime time) {
  const std::tm tm = LocalTime(time);
  return fmt::format("{:02}:{:02}:{:02} {:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, Milliseconds(time));
}

std::string FormatDateTime(TDateTime time) {
  const std::tm tm = LocalTime(time);
  // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string FormatDate(TDateTime time) {
  const std::tm tm = LocalTime(time);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace pv
