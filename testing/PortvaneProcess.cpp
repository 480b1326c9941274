/*
 * Starts the service with fork and exec, then watches it from outside by polling: its exit through
 * waitpid, its readiness through a TCP connect, a UDP request or the secret file. pid_ is the
 * shared state: above 0 it names a child that has not been reaped, and whichever of Stop and
 * Running reaps it sets it back to 0, after which Start may be called again.
 */
#include "PortvaneProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pv::testing {
namespace {

// Tests the condition before the deadline, so even a zero timeout gets one try. A slow condition
// can overrun the timeout, as it is not interrupted.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool CanConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PortvaneProcess::PortvaneProcess(std::filesystem::path binary, std::filesystem::path data,
                                 std::filesystem::path ports)
    : binary_(std::move(binary)), data_(std::move(data)), ports_(std::move(ports)), output_(data_ / "portvane.out") {
  std::filesystem::create_directories(data_);
}

PortvaneProcess::~PortvaneProcess() {
  if (pid_ > 0) Stop(SIGKILL);
}

void PortvaneProcess::Start(const std::vector<std::string>& options) {
  if (pid_ > 0) throw std::runtime_error("the service runs already");
  std::vector<std::string> words{binary_.string(), "--data-dir=" + data_.string(), "--port-dir=" + ports_.string()};
  words.insert(words.end(), options.begin(), options.end());
  // The pointers refer to the strings in words, which must not change before execv. Everything is
  // built before the fork, because allocating memory in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // O_APPEND keeps the output of earlier starts. The copies on 1 and 2 lose the close-on-exec
    // flag and survive execv, while `out` itself is closed by it.
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Exit code 126 means the limit was refused, 127 that the parent was gone or execv failed.
    if (descriptor_limit_ != 0) {
      const rlimit limit{descriptor_limit_, descriptor_limit_};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = child;
}

int PortvaneProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  // waitpid gives 0 while the child runs and its pid once it has ended; that call also reaps it
  // and fills status.
  if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return -1;
  }
  pid_ = 0;
  // An exit code is passed on as it is; an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool PortvaneProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This reaps an ended child and drops its status, so a later Stop returns -1.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = 0;
    return false;
  }
  return true;
}

bool PortvaneProcess::WaitReady(uint16_t port, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return CanConnect(port); }, timeout);
}

bool PortvaneProcess::WaitDiscoverable(std::chrono::milliseconds timeout) const {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(40807);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(40806);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      R"({"APP":"BridgeClient","CMDType":"HostBrowser","Client":"","Host":"","ServiceName":""})";
  // A datagram sent before the responder has bound its port is lost, so each try sends the request
  // again and waits up to 100 ms for an answer.
  const bool answered = WaitUntil([&] {
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) return false;
    char buffer[2048];
    return ::recv(fd, buffer, sizeof buffer, 0) > 0;
  }, timeout);
  ::close(fd);
  return answered;
}

std::string PortvaneProcess::Secret() const {
  std::string secret;
  // Opens the file afresh on each try, since it may not exist yet or still be empty. After ten
  // seconds the result is an empty string.
  WaitUntil([&] {
    std::ifstream in(data_ / "Portvane.secret");
    std::getline(in, secret);
    return !secret.empty();
  }, std::chrono::seconds(10));
  return secret;
}

std::string PortvaneProcess::Output() const {
  std::ifstream in(output_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pv::testing
