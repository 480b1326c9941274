/*
 * Collects trace lines in memory and appends them to a log file named by the minute, so that the
 * threads that log never wait for the disk. WriteLog fills the active buffer under the mutex and
 * wakes the worker; Step decides when a flush is due, and Flush swaps the buffers and writes the
 * spare one without the lock. The spare buffer and the last file name have no lock of their own:
 * Stop ends the worker before it flushes on the calling thread.
 */
#include "TraceWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "pv/OwnFiles.h"

namespace pv::portlink {

// Starts inactive: lines are dropped until SetActivate(true). The worker's step uses the other
// members, which are declared before it and so are built first.
TWriteLogThread::TWriteLogThread(std::filesystem::path folder, TraceClocks clocks)
    : folder_(std::move(folder)),
      clocks_(std::move(clocks)),
      period_start_(clocks_.steady()),
      worker_("trace writer", [this] { return Step(); }) {
  active_buffer_.reserve(1u << 20);
}

TWriteLogThread::~TWriteLogThread() { Stop(); }

void TWriteLogThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Makes the stop final: a later SetActivate(true) leaves the writer inactive.
    stopped_ = true;
    active_ = false;
  }
  worker_.Stop();
  Flush();
}

void TWriteLogThread::WriteLog(std::string_view line) {
  if (!active_) return;
  {
    std::lock_guard lock(mutex_);
    // Checked again under the lock: a line that raced with Stop is not left behind
    // for a later flush.
    if (!active_) return;
    // The 2 counts the CR LF. A line that does not fit is dropped whole, never cut.
    if (active_buffer_.size() + line.size() + 2 > kMaxBuffered) return;
    active_buffer_.append(line);
    active_buffer_.append("\r\n");
  }
  worker_.Wake();
}

WorkerStep TWriteLogThread::Step() {
  bool empty;
  {
    std::lock_guard lock(mutex_);
    empty = active_buffer_.empty();
  }
  if (empty) return {};  // idle: the worker ends after the task idle limit
  // The period runs from the last flush, not from the line: with a flush at 10.0 s, a line at 10.5
  // s waits 1.5 s, but one at 15 s is written at once.
  const auto due = period_start_ + kFlushPeriod;
  const auto now = clocks_.steady();
  if (now < due) return {.worked = false, .wake_after = due - now};
  Flush();
  period_start_ = clocks_.steady();
  return {.worked = true};
}

std::string TWriteLogThread::FileName(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0. Local time 7:09 on 5 March 2024 gives
  // Log20240305_0709.log.
  return fmt::format("Log{:04}{:02}{:02}_{:02}{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

void TWriteLogThread::Flush() {
  {
    std::lock_guard lock(mutex_);
    if (active_buffer_.empty()) return;
    spare_buffer_.clear();
    // The swap keeps the lock short whatever the amount of text, and both buffers keep their
    // memory for reuse.
    active_buffer_.swap(spare_buffer_);
  }
  // Disk work outside the lock: writers never wait for it.
  try {
    std::error_code ec;
    std::filesystem::create_directory(folder_, ec);
    // Named by the moment of the flush: a line taken at 10:04:59 and flushed at 10:05:01 goes to
    // the 1005 file.
    const std::string name = FileName(clocks_.wall());
    // Neither the folder nor the file is reached through a link.
    const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int fd = folder < 0 ? -1 : OpenOwnFile(name, O_WRONLY | O_CREAT | O_APPEND, 0644, folder);
    if (folder >= 0) ::close(folder);
    if (fd >= 0) {
      for (size_t done = 0; done < spare_buffer_.size();) {
        const ssize_t n = ::write(fd, spare_buffer_.data() + done, spare_buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take only part of the text, so the loop goes on from there; on an error
        // other than an interrupt the rest is dropped.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    }
    // Old files are looked for only when the name changes, not at every flush.
    if (name != last_file_) {
      last_file_ = name;
      RemoveOldFiles();
    }
  } catch (...) {
    // A failed flush loses its lines only.
  }
  spare_buffer_.clear();
  // Gives back the memory of an unusual burst; up to 2 MiB is kept.
  if (spare_buffer_.capacity() > (2u << 20)) spare_buffer_.shrink_to_fit();
}

void TWriteLogThread::RemoveOldFiles() {
  std::error_code ec;
  const auto limit = std::filesystem::file_time_type::clock::now() - kRetention;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    // Only names shaped like FileName's are candidates: 3 + 8 + 1 + 4 + 4 = 20 characters.
    if (name.size() != 20 || name.rfind("Log", 0) != 0 || entry.path().extension() != ".log") continue;
    std::error_code time_ec;
    const auto written = entry.last_write_time(time_ec);
    // A file whose time cannot be read is kept, and a failed removal is passed over.
    if (!time_ec && written < limit) std::filesystem::remove(entry.path(), time_ec);
  }
}

}  // namespace pv::portlink
