// One service per data folder: the process holds an exclusive lock (flock) on
// "Portvane.lock" in the folder for its whole life, taken before anything else
// there is opened, so that a second start on the same folder is refused before
// it has touched the databases or the port links. The kernel drops the lock
// when the process ends, however it ends; the file stays.
#pragma once

#include <filesystem>

namespace pv {

inline constexpr const char* kDataFolderLockName = "Portvane.lock";

class DataFolderLock {
 public:
  // Throws std::runtime_error with the reason (naming the holding process when
  // it can) when another process holds the folder or the lock cannot be taken.
  explicit DataFolderLock(const std::filesystem::path& folder);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace pv
