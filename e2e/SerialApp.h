// An application on a virtual port: it opens the port's link as a serial device,
// switches it to raw mode, sets line settings through termios and moves bytes.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pv::e2e {

class SerialApp {
 public:
  // Opens the port (raw, 8N1, `speed`); Ok() tells whether it worked.
  explicit SerialApp(const std::filesystem::path& port, speed_t speed = B115200);
  ~SerialApp();
  SerialApp(const SerialApp&) = delete;
  SerialApp& operator=(const SerialApp&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }
  int Fd() const { return fd_; }

  bool SetSpeed(speed_t speed);
  bool WriteAll(const uint8_t* data, size_t size, std::chrono::milliseconds timeout);
  bool WriteAll(const std::string& text, std::chrono::milliseconds timeout) {
    return WriteAll(reinterpret_cast<const uint8_t*>(text.data()), text.size(), timeout);
  }
  // Appends to `out` until it holds `count` bytes or the time is up.
  bool ReadUntil(std::vector<uint8_t>& out, size_t count, std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace pv::e2e
