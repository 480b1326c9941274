// Debug trace writer: lines are taken from any thread into a memory buffer under
// a short lock and written by a worker of its own about every two seconds, one
// file per minute ("LogYYYYMMDD_hhmm.log"). Files older than the retention time
// are removed, and the buffer is bounded: lines beyond it are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "pv/TaskWorker.h"

namespace pv::portlink {

// The clocks a trace writer reads: the wall clock names the files, the steady
// clock times the flushes.
struct TraceClocks {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<SteadyClock::time_point()> steady = [] { return SteadyClock::now(); };
};

class TWriteLogThread {
 public:
  static constexpr auto kFlushPeriod = std::chrono::milliseconds(2000);
  static constexpr size_t kMaxBuffered = 8u << 20;
  static constexpr auto kRetention = std::chrono::hours(24);

  explicit TWriteLogThread(std::filesystem::path folder, TraceClocks clocks = {});
  // Writes what is still buffered.
  ~TWriteLogThread();

  // Appends the line and CR LF while active; never touches the disk.
  void WriteLog(std::string_view line);
  // Takes no more lines, ends the worker and writes what is buffered on the
  // calling thread: once it returns, nothing of this writer touches the disk.
  void Stop();
  void SetActivate(bool on) {
    std::lock_guard lock(mutex_);
    active_ = on && !stopped_;
  }
  bool Activate() const { return active_; }
  const std::filesystem::path& Folder() const { return folder_; }

  // File name of a flush at `when`.
  static std::string FileName(std::chrono::system_clock::time_point when);

 private:
  WorkerStep Step();
  void Flush();
  void RemoveOldFiles();

  const std::filesystem::path folder_;
  const TraceClocks clocks_;
  std::atomic<bool> active_{false};
  std::mutex mutex_;  // guards the two buffers and the taking of lines
  bool stopped_ = false;
  std::string active_buffer_;
  std::string spare_buffer_;
  SteadyClock::time_point period_start_;
  std::string last_file_;
  TaskWorker worker_;  // last: stops before the buffers go
};

}  // namespace pv::portlink
