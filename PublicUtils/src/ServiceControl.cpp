#include "pv/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "pv/Base.h"
#include "pv/OwnFiles.h"

namespace pv {
namespace {

// One operation at a time: the file that a run reads is the one its own request wrote.
std::mutex g_mutex;
std::shared_ptr<IScriptRunner> g_runner;

std::runtime_error FileError(const std::string& path, int error) {
  return std::runtime_error(path + ": " + std::strerror(error));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Operate(const Json& arg, std::string_view file, std::initializer_list<std::string_view> verbs) {
  const std::string name = TJSONFunc::GetString(arg, "ServiceName");
  if (!TServiceControl::IsValidServiceName(name)) throw std::invalid_argument("Invalid service name.");
  std::string content = "#!/bin/sh\n";
  for (auto verb : verbs) content += "systemctl " + std::string(verb) + " " + name + "\n";

  std::lock_guard lock(g_mutex);
  const std::string path = GetDataPath() + std::string(file);
  // Only this request's lines: lines of earlier requests for other services are
  // not run again. An unchanged file is left as it is.
  if (ReadFile(path) != content) WriteFileAtomically(path, content, 0600);
  auto runner = g_runner ? g_runner : std::make_shared<TDetachedScriptRunner>();
  runner->Run(path);
}

}  // namespace

bool TServiceControl::IsValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

void TServiceControl::StartService(const Json& arg) { Operate(arg, kStartScript, {"start"}); }
void TServiceControl::StopService(const Json& arg) { Operate(arg, kStopScript, {"stop"}); }
void TServiceControl::RestartService(const Json& arg) { Operate(arg, kRestartScript, {"stop", "start"}); }

void TServiceControl::SetRunner(std::shared_ptr<IScriptRunner> runner) {
  std::lock_guard lock(g_mutex);
  g_runner = std::move(runner);
}

bool TDetachedScriptRunner::UnderSystemd() {
  return access("/run/systemd/system", F_OK) == 0 && geteuid() == 0 && access("/usr/bin/systemd-run", X_OK) == 0;
}

std::vector<std::string> TDetachedScriptRunner::Command(const std::string& script_path, const std::string& script_arg,
                                                        bool under_systemd) {
  if (under_systemd) return {"/usr/bin/systemd-run", "--quiet", "--collect", "/bin/sh", script_path};
  return {"/bin/sh", script_arg};
}

void TDetachedScriptRunner::Run(const std::string& script_path) {
  const bool under_systemd = UnderSystemd();
  // The shell reads the content written for this request through a descriptor
  // opened now, even if a later request replaces the file before the shell starts.
  const int script_fd = open(script_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (script_fd < 0) throw FileError(script_path, errno);
  constexpr int kScriptFd = 3;
  // Everything the children need is made before fork: after it only
  // async-signal-safe calls are allowed.
  const auto command = Command(script_path, "/dev/fd/" + std::to_string(kScriptFd), under_systemd);
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    const int error = errno;
    close(script_fd);
    throw FileError("/dev/null", error);
  }

  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
    // Out of the way of the standard files first (the caller may have none open).
    const int high_fd = fcntl(script_fd, F_DUPFD, 10);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    dup2(high_fd, kScriptFd);  // the copy is not closed on exec
    close_range(kScriptFd + 1, ~0U, 0);
    if (chdir("/") != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const int fork_error = errno;
  close(script_fd);
  close(null_fd);
  if (child < 0) throw std::runtime_error("cannot start " + script_path + ": " + std::strerror(fork_error));
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("cannot start " + script_path + ": fork failed");
}

}  // namespace pv
