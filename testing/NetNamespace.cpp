/*
 * Runs a test body in a forked child that first moves into fresh namespaces, builds its links and
 * checks that it is isolated. The child reports through a pipe: one letter for how far it got,
 * then a message. The parent reads until the pipe closes or the timeout passes, reaps the child
 * and turns the report into a Result. The set-up order matters: namespaces come first, then the
 * hosts file, the links and the isolation check, and the body starts only when all of them
 * succeeded.
 */
#include "NetNamespace.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

namespace pv::testing {
namespace {

constexpr const char* kHostLink = "pv0";
constexpr const char* kPeerLink = "pv1";

bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as a failure and is not
  // continued.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Maps the caller to root inside a new user namespace, then gives it a new
// network namespace (and mount namespace, with `mounts`); "" on success.
std::string EnterNamespaces(bool mounts) {
  // Both ids are read before unshare: inside a new user namespace without a map they would read as
  // the overflow id.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const int others = CLONE_NEWNET | (mounts ? CLONE_NEWNS : 0);
  // With CLONE_NEWUSER in the same call the kernel makes the user namespace first, and that gives
  // an unprivileged caller the right to make the others.
  if (unshare(CLONE_NEWUSER | others) != 0) {
    // Already privileged (root in a container without user namespaces): the
    // other namespaces alone will do.
    if (unshare(others) != 0) return std::string("unshare: ") + std::strerror(errno);
    return {};
  }
  // An unprivileged process may write gid_map only after setgroups is denied, so this comes before
  // the maps.
  WriteFile("/proc/self/setgroups", "deny");
  // For uid 1000 the line is "0 1000 1": id 0 inside stands for 1000 outside, for a range of one
  // id.
  if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "cannot write the user namespace's id maps";
  return {};
}

// Binds a file holding `text` over /etc/hosts, seen by this mount namespace
// alone; "" on success.
std::string UseHosts(const std::string& text) {
  // Under shared propagation the bind mount below could also appear in the mount namespace this
  // one was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  char path[] = "/tmp/pv-netns-hosts-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
  std::string error;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    error = std::string("cannot write ") + path;
  else if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    error = std::string("bind over /etc/hosts: ") + std::strerror(errno);
  ::close(fd);
  ::unlink(path);  // the mount keeps the file
  return error;
}

std::string Command(const std::string& command) {
  // The order of the redirections matters: stderr goes to the old stdout and stays visible, then
  // stdout alone is discarded. rc is a raw wait status, so an exit code of 2 is reported as 512.
  const int rc = std::system((command + " 2>&1 >/dev/null").c_str());
  if (rc != 0) return "\"" + command + "\" failed (" + std::to_string(rc) + ")";
  return {};
}

// Runs the commands in order and stops at the first failure. The veth pair has to exist before its
// ends can take addresses.
std::string ConfigureLinks(const NetNamespace::Options& options) {
  std::vector<std::string> commands{
      "ip link set lo up",
      std::string("ip link add ") + kHostLink + " type veth peer name " + kPeerLink,
  };
  for (const std::string& a : options.hostAddresses) commands.push_back("ip addr add " + a + " dev " + kHostLink);
  for (const std::string& a : options.peerAddresses) commands.push_back("ip addr add " + a + " dev " + kPeerLink);
  // IPv6 addresses are usable at once, without duplicate detection.
  for (const std::string& a : options.loopbackAddresses)
    commands.push_back("ip addr add " + a + " dev lo" + (a.find(':') != std::string::npos ? " nodad" : ""));
  commands.push_back(std::string("ip link set ") + kHostLink + " up");
  commands.push_back(std::string("ip link set ") + kPeerLink + " up");
  for (const std::string& c : commands)
    if (std::string error = Command(c); !error.empty()) return error;
  // Ports the kernel picks for sockets bound to port 0 (a test's fake devices)
  // stay above the service's fixed ones (40806-40809).
  if (!WriteFile("/proc/sys/net/ipv4/ip_local_port_range", "41000 60999"))
    return "cannot set the namespace's port range for bound sockets";
  return {};
}

// Nothing may be sent before this holds: a namespace other than the parent's,
// with no interface but the ones made here.
std::string VerifyIsolated(const std::string& parentNamespace) {
  const std::string own = NetNamespace::CurrentNamespace();
  if (own.empty() || own == parentNamespace) return "not inside a network namespace of its own (" + own + ")";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "getifaddrs failed";
  // getifaddrs gives an entry per address, so one interface can turn up several times; the set
  // reduces them to names.
  std::set<std::string> names;
  for (ifaddrs* it = list; it; it = it->ifa_next) names.insert(it->ifa_name);
  freeifaddrs(list);
  for (const std::string& name : names)
    if (name != "lo" && name != kHostLink && name != kPeerLink) return "unexpected interface " + name + " in the namespace";
  return {};
}

// Continues after short writes and gives up quietly on an error; the parent then sees a cut or
// empty report.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string NetNamespace::CurrentNamespace() {
  // readlink does not terminate the text, so the string is built from the returned length. A
  // failure gives an empty string, which VerifyIsolated rejects.
  char target[128] = {};
  const ssize_t n = ::readlink("/proc/self/ns/net", target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

NetNamespace::Result NetNamespace::Run(const Options& options, const std::function<std::string()>& body) {
  Result result;
  // Taken before the fork, so that the child can compare its namespace with the one it left.
  const std::string parentNamespace = CurrentNamespace();
  int pipeFds[2];
  // Close-on-exec keeps programs started by the child from holding the write end open, which would
  // delay the end of file the parent waits for.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.message = "pipe failed";
    return result;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    result.message = "fork failed";
    return result;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    // First byte: 'S' skipped (no namespaces here), 'E' set-up error, 'R' ran.
    if (std::string error = EnterNamespaces(!options.hosts.empty()); !error.empty()) {
      // Only a failure to enter the namespaces is reported as 'S' and becomes a skip; later set-up
      // errors send 'E' and count as a failed run.
      WriteAll(pipeFds[1], "S" + error);
      ::_exit(0);
    }
    std::string error;
    if (NetNamespace::CurrentNamespace() == parentNamespace) error = "unshare left the namespace unchanged";
    if (error.empty() && !options.hosts.empty()) error = UseHosts(options.hosts);
    if (error.empty()) error = ConfigureLinks(options);
    if (error.empty()) error = VerifyIsolated(parentNamespace);
    if (!error.empty()) {
      WriteAll(pipeFds[1], "E" + error);
      ::_exit(0);
    }
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception& e) {
      failure = std::string("exception: ") + e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    // A body without a failure sends just "R". _exit then ends the child without running the exit
    // handlers and static destructors it inherited from the parent.
    WriteAll(pipeFds[1], "R" + failure);
    ::_exit(0);
  }
  ::close(pipeFds[1]);

  // Read the child's report, bounded by the timeout.
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  bool timedOut = false;
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      report.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Zero means that every write end is closed. The parent closed its own copy above, as
    // otherwise this would never come.
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) break;
    // Checked only when no data is waiting, so a report that has already arrived is still read
    // after the deadline.
    if (std::chrono::steady_clock::now() > deadline) {
      timedOut = true;
      break;
    }
    // Waits at most 50 ms at a time, so that the deadline is looked at again even when the child
    // stays silent.
    pollfd pfd{pipeFds[0], POLLIN, 0};
    ::poll(&pfd, 1, 50);
  }
  ::close(pipeFds[0]);
  // Without the kill, waitpid would block for as long as the body hangs.
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  // A hang counts as ran, so it shows up as a failure and not as a skip.
  if (timedOut) {
    result.ran = true;
    result.message = "the body did not end within the timeout";
    return result;
  }
  // The child died before it could write, for example in a crash. The status is the raw wait
  // status: 9 for a SIGKILL.
  if (report.empty()) {
    result.ran = true;
    result.message = "the child ended without a report (status " + std::to_string(status) + ")";
    return result;
  }
  const char kind = report[0];
  result.message = report.substr(1);
  // "S..." gives ran false; "E..." gives ran true and passed false; "R" alone gives both true;
  // "Rtext" is a failure with that text.
  result.ran = kind != 'S';
  result.passed = kind == 'R' && result.message.empty();
  if (kind == 'E') result.message = "namespace set-up failed: " + result.message;
  return result;
}

}  // namespace pv::testing
