// The real `portvane` executable as a child process on a data folder and a port
// folder of the test's own, its output captured in a file. The child dies with
// the process that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace pv::e2e {

class ServiceProcess {
 public:
  ServiceProcess(std::filesystem::path data, std::filesystem::path ports);
  ~ServiceProcess();  // SIGKILL when still running
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void Start();
  // Sends `signal` and waits for the end; the exit status (128 + signal when
  // killed), -1 when it did not end within `timeout`.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  pid_t Pid() const { return pid_; }

  // Waits until the management port accepts connections.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the discovery responder (started last) answers a request sent
  // to loopback. It binds the reply port for the time of the wait, so call it
  // before the front end's library is loaded.
  bool WaitDiscoverable(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The installation's secret (the file the service made at its first start).
  std::string Secret() const;
  std::string Output() const;
  const std::filesystem::path& DataDir() const { return data_; }
  const std::filesystem::path& PortDir() const { return ports_; }

  static constexpr uint16_t kManagementPort = 40808;

 private:
  std::filesystem::path data_;
  std::filesystem::path ports_;
  std::filesystem::path output_;
  pid_t pid_ = 0;
};

// True when a TCP connection to 127.0.0.1:`port` is accepted.
bool CanConnect(uint16_t port);

}  // namespace pv::e2e
