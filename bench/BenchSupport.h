// What the service benchmarks share: waiting for a condition, and running a
// measurement in a scratch folder inside a network namespace of its own, so
// that nothing it sends reaches a real network.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "NetNamespace.h"

namespace pv::bench {

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `measure` (which returns "" or what failed) and gives main's exit code.
inline int RunIsolated(const char* name, const std::function<std::string(const std::filesystem::path&)>& measure) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / (std::string("portvane-") + name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "%s: mkdtemp failed\n", name);
    return 1;
  }
  const fs::path folder = pattern;
  pv::testing::NetNamespace::Options options;
  options.timeout = std::chrono::minutes(10);
  const auto result = pv::testing::NetNamespace::Run(options, [&] {
    std::string failure;
    try {
      failure = measure(folder);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::fflush(stdout);
    return failure;
  });
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!result.ran || !result.passed) {
    std::fprintf(stderr, "%s: %s\n", name, result.message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace pv::bench
