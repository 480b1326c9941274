// The list of running device operations. The listener is open while at least one
// runs: adding the first job opens it, removing the last one may close it, each
// as one step under one lock, so a job that starts while the last one ends
// always runs with the listener open.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pv::scout {

class TJob {
 public:
  struct Hooks {
    // Opens the listener when it is closed; returns "" or the reason it failed.
    std::function<std::string()> open;
    // The last job has ended.
    std::function<void()> last_finished;
  };

  explicit TJob(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Adds the job and makes sure the listener is open. When it cannot be opened
  // the job is not added and the reason is returned.
  std::string JobReady(const std::string& id);
  void JobFinished(const std::string& id);
  int Count() const;

 private:
  Hooks hooks_;
  mutable std::mutex mutex_;
  std::vector<std::string> jobs_;
};

}  // namespace pv::scout
