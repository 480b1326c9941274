#include "E2eSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "NetNamespace.h"

namespace pv::e2e {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "portvane-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Bytes RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 engine(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(engine());
  return bytes;
}

void InOwnNetwork(const std::function<void()>& scenario, std::chrono::milliseconds timeout) {
  testing::NetNamespace::Options options;
  options.timeout = timeout;
  const auto result = testing::NetNamespace::Run(options, [&]() -> std::string {
    // The service's fixed ports (40806 to 40808) lie in the system's range of
    // ephemeral ports: a connect of the scenario's own could take one as its local
    // port (waiting for the management port even connects to itself while the
    // service is not yet listening), and the service would then find its port taken.
    // The namespace is ours: its ephemeral ports start above them.
    constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";
    std::ofstream(kRange) << "41000 60999\n";
    int low = 0, high = 0;
    std::ifstream(kRange) >> low >> high;
    if (low != 41000) return "could not move the namespace's ephemeral ports above the service's";
    scenario();
    // The child ends with _exit: what gtest printed must leave the buffer first.
    std::fflush(stdout);
    std::fflush(stderr);
    return ::testing::Test::HasFailure() ? "the scenario failed (its failures are printed above)" : "";
  });
  if (!result.ran) GTEST_SKIP() << "no network namespace here: " << result.message;
  EXPECT_TRUE(result.passed) << result.message;
}

}  // namespace pv::e2e
