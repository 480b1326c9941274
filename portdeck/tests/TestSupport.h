// Shared pieces of the client's tests: a temporary data folder with the
// service's secret, and a collector of callback texts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pv/Protocol.h"

namespace pv::portdeck::testing {

// A data folder of the test's own holding "Portvane.secret"; named through the
// environment so that the library finds a local service's secret there.
class SecretFolder {
 public:
  SecretFolder() {
    char pattern[] = "/tmp/portdeck-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    secret_ = protocol::LoadOrCreateSecret(folder_ / protocol::kSecretFileName);
    ::setenv("PORTVANE_DATA_DIR", folder_.c_str(), 1);
  }
  ~SecretFolder() {
    ::unsetenv("PORTVANE_DATA_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& Secret() const { return secret_; }
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string secret_;
};

// Collects the texts handed to a callback, with the thread of each call.
struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  std::vector<std::thread::id> threads;

  void Add(const char* text) {
    std::lock_guard lock(mutex);
    texts.emplace_back(text);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return texts.size();
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex);
    return texts;
  }
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return texts.size() >= count; });
  }
  // Polls `condition` until it holds or the time-out passes.
  static bool WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  static bool RecordFn(void* context, const char* json) {
    static_cast<Collector*>(context)->Add(json);
    return true;
  }
  static void TextFn(void* context, const char* json) { static_cast<Collector*>(context)->Add(json); }
};

// Collects each record as its call begins; the calls wait until Release.
struct HeldCollector {
  Collector collector;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = true;
  static bool Fn(void* context, const char* json) {
    auto* self = static_cast<HeldCollector*>(context);
    self->collector.Add(json);
    std::unique_lock lock(self->mutex);
    self->changed.wait(lock, [&] { return !self->held; });
    return true;
  }
  void Release() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
};

// Runs `body` on a thread of its own and waits up to `bound` for it. A thread
// that hangs inside the library cannot be left behind safely (unloading would
// wait for it), so a hang ends the test program with a failure.
template <typename F>
auto EndsWithin(std::chrono::milliseconds bound, const std::string& what, F&& body) {
  auto result = std::async(std::launch::async, std::forward<F>(body));
  if (result.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not end within %lld ms\n", what.c_str(),
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return result.get();
}

}  // namespace pv::portdeck::testing
