// The real `portvane` executable as a child process on a data folder and a port
// folder of the test's own, its output captured in "portvane.out" in the data
// folder. The child dies with the process that started it, also when that is a
// test's child inside a network namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pv::testing {

class PortvaneProcess {
 public:
  // `binary`: the built executable.
  PortvaneProcess(std::filesystem::path binary, std::filesystem::path data, std::filesystem::path ports);
  ~PortvaneProcess();  // SIGKILL when still running
  PortvaneProcess(const PortvaneProcess&) = delete;
  PortvaneProcess& operator=(const PortvaneProcess&) = delete;

  // Throws when the process cannot be made. `options` follow the folders.
  void Start(const std::vector<std::string>& options = {});
  // Starts later with at most `limit` open descriptors (soft and hard limit, as
  // `ulimit -n` sets them); 0: the test's own limits.
  void LimitDescriptors(unsigned long limit) { descriptor_limit_ = limit; }
  // Sends `signal` and waits for the end; the exit status (128 + signal when
  // killed), -1 when it did not end within `timeout` (it is then killed).
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  pid_t Pid() const { return pid_; }

  // Waits until `port` on 127.0.0.1 accepts connections.
  bool WaitReady(uint16_t port = kManagementPort, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the discovery responder (started last) answers a request sent
  // to loopback. It binds the reply port for the time of the wait, so call it
  // before a front end's library is loaded.
  bool WaitDiscoverable(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The installation's secret (the file the service makes at its first start).
  std::string Secret() const;
  // Everything the process wrote, over all its starts.
  std::string Output() const;
  const std::filesystem::path& DataDir() const { return data_; }
  const std::filesystem::path& PortDir() const { return ports_; }

  static constexpr uint16_t kManagementPort = 40808;  // the service's default

 private:
  std::filesystem::path binary_;
  std::filesystem::path data_;
  std::filesystem::path ports_;
  std::filesystem::path output_;
  pid_t pid_ = 0;
  unsigned long descriptor_limit_ = 0;
};

}  // namespace pv::testing
