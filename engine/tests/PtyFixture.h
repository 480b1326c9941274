// A main loop on its own thread, a temporary port folder and a pty port bus on
// them, and an "application" that opens ports the way serial programs do.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "EngineFakes.h"
#include "pv/MainLoop.h"
#include "pv/PtyPortBus.h"

namespace pv::test {

struct LoopThread {
  MainLoop loop;
  std::thread thread;
  LoopThread() {
    std::promise<void> running;
    auto started = running.get_future();
    thread = std::thread([this] { loop.Run(); });
    asio::post(loop.Context(), [&] { running.set_value(); });
    started.wait();
  }
  ~LoopThread() {
    loop.Stop();
    thread.join();
  }
};

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char name[] = "/tmp/pv-ports-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

// A serial application on a port: raw, non-blocking reads with a deadline.
class App {
 public:
  explicit App(const std::filesystem::path& link) {
    fd_ = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~App() { Close(); }
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Bytes waiting to be read (0 when it cannot be told).
  int Waiting() const {
    int waiting = 0;
    return ::ioctl(fd_, FIONREAD, &waiting) == 0 ? waiting : 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Write(const TBytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }
  // Reads until `count` bytes came or the deadline passed.
  TBytes Read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    TBytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buffer[65536];
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
      if (n > 0) out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }
  // Sets the rate (any rate, through termios2 as pyserial does for odd ones).
  void SetBaud(int baud, bool two_stop_bits = false);
  int GetBaud() const;

 private:
  int fd_ = -1;
};

}  // namespace pv::test
