// Small helpers of the end-to-end suite: waiting for a condition, temporary
// folders, random bytes and running a scenario inside a network namespace of the
// test's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pv::e2e {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Tests `done` until it holds or `timeout` passes; true when it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

// A fresh folder below the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Bytes RandomBytes(size_t count, uint32_t seed);

// Runs `scenario` (which uses gtest assertions) in a child process inside a
// network namespace of its own with loopback and the veth pair 10.77.0.1/24 ("pv0")
// and 10.77.0.2/24 ("pv1") up, so that the service's fixed UDP and TCP ports and
// every broadcast stay there. Failures inside reach the test; the test is
// skipped where namespaces cannot be made.
void InOwnNetwork(const std::function<void()>& scenario, std::chrono::milliseconds timeout = 100s);

// The first address of the namespace's host end ("10.77.0.1").
inline constexpr const char* kHostAddress = "10.77.0.1";

}  // namespace pv::e2e
