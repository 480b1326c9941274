// What the tests of the real service under strangers' load share: bridge
// configurations for fake devices, the service's descriptors and memory as the
// kernel counts them, and a steady flood of connections that never prove the
// secret.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AdmissionSupport.h"
#include "FakeDeviceServer.h"

namespace pv::admission {

// A bridge of one plain TCP client to a device.
inline Json BridgeTo(const std::string& name, const std::string& host, uint16_t port) {
  return Json{{"PortName", name},
              {"PortEnable", true},
              {"WorkMode", "TCPClient"},
              {"StrictBaudrate", false},
              {"TCPClients", Json::array({Json{{"Host", host},
                                               {"Port", std::to_string(port)},
                                               {"BoundIP", ""},
                                               {"RealCom", false}}})}};
}
inline Json BridgeTo(const std::string& name, const testing::FakeDeviceServer& device) {
  return BridgeTo(name, device.Host(), device.Port());
}

inline size_t OpenDescriptorsOf(pid_t pid) {
  size_t count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// The resident memory of a process in bytes (VmRSS); 0 when it is gone.
inline size_t ResidentBytesOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Silent connections from the sources in turn, a steady stream of them; each
// is watched for the service's greeting and let go once the service has
// greeted and closed it, so that the test's own descriptors stay few.
class SilentFlood {
 public:
  struct Target {
    std::string server;  // the server's address of the sources' family
    std::vector<std::string> sources;
  };
  SilentFlood(std::vector<Target> targets, uint16_t port, int per_second)
      : targets_(std::move(targets)), port_(port), thread_([this, per_second] { Run(per_second); }) {}
  ~SilentFlood() {
    running_ = false;
    thread_.join();
    for (const auto& c : held_) ::close(c.fd);
  }
  // Connections made, and of them those the service has not greeted yet.
  size_t Made() const { return made_.load(); }
  size_t Ungreeted() const { return ungreeted_.load(); }

 private:
  struct Held {
    int fd;
    bool greeted = false;
  };
  void Run(int per_second) {
    auto next = Clock::now();
    for (size_t i = 0; running_; ++i) {
      const Target& target = targets_[i % targets_.size()];
      const std::string& source = target.sources[(i / targets_.size()) % target.sources.size()];
      const int fd = ConnectFrom(source, target.server, port_, false);
      if (fd >= 0) {
        held_.push_back({fd});
        ++made_;
      }
      Watch();
      next += std::chrono::microseconds(1000000 / per_second);
      std::this_thread::sleep_until(next);
    }
  }
  void Watch() {
    size_t ungreeted = 0;
    char buffer[512];
    for (auto it = held_.begin(); it != held_.end();) {
      bool closed = false;
      for (;;) {
        const ssize_t n = ::recv(it->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          it->greeted = true;
          continue;
        }
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (closed && it->greeted) {
        ::close(it->fd);
        it = held_.erase(it);
        continue;
      }
      ungreeted += !it->greeted;
      ++it;
    }
    ungreeted_ = ungreeted;
  }

  const std::vector<Target> targets_;
  const uint16_t port_;
  std::atomic<bool> running_{true};
  std::atomic<size_t> made_{0};
  std::atomic<size_t> ungreeted_{0};
  std::deque<Held> held_;  // the flood's thread alone
  std::thread thread_;
};

}  // namespace pv::admission
