/*
 * Opens a port as a non-blocking raw terminal and moves bytes with read and write, polling only
 * when a transfer cannot go on. Each transfer fixes one deadline at its start, and its waits share
 * what is left of it. A failed open or setup leaves fd_ at -1 and the reason in error_.
 */
#include "SerialApp.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pv::e2e {
namespace {

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never negative, because poll would take that as no time limit. Less than 1 ms left rounds down
  // to 0 and counts as expired.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

SerialApp::SerialApp(const std::filesystem::path& port, speed_t speed) {
  fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = std::string("open ") + port.string() + ": " + std::strerror(errno);
    return;
  }
  if (!SetSpeed(speed)) {
    // The text is built before Close, which could change errno.
    error_ = std::string("tcsetattr: ") + std::strerror(errno);
    Close();
  }
}

SerialApp::~SerialApp() { Close(); }

void SerialApp::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SerialApp::SetSpeed(speed_t speed) {
  termios settings{};
  if (::tcgetattr(fd_, &settings) != 0) return false;
  ::cfmakeraw(&settings);
  // CLOCAL ignores the modem control lines and CREAD turns the receiver on.
  settings.c_cflag |= CLOCAL | CREAD;
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  return ::tcsetattr(fd_, TCSANOW, &settings) == 0;
}

bool SerialApp::WriteAll(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    const int left = MsLeft(deadline);
    if (left == 0) return false;
    pollfd pfd{fd_, POLLOUT, 0};
    ::poll(&pfd, 1, left);
  }
  return true;
}

bool SerialApp::ReadUntil(std::vector<uint8_t>& out, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t chunk[65536];
  while (out.size() < count) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      // One read can bring more than was asked for, so `out` may end up longer than `count`; after
      // a failure it keeps what came.
      out.insert(out.end(), chunk, chunk + n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    const int left = MsLeft(deadline);
    if (left == 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    ::poll(&pfd, 1, left);
  }
  return true;
}

}  // namespace pv::e2e
