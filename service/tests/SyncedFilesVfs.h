// What a power cut leaves of SQLite's files: a file system layer over the
// default one that keeps, for every file, its content as of its last sync.
// While it exists it is SQLite's default, so every connection opened meanwhile
// writes through it; writes reach the real files as before.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace pv::testsupport {

class SyncedFilesVfs {
 public:
  SyncedFilesVfs() : real_(sqlite3_vfs_find(nullptr)) {
    if (!real_) throw std::runtime_error("no default file system layer");
    vfs_ = *real_;  // the real layer's own data, so that its methods work on this one too
    vfs_.zName = "synced-files";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &SyncedFilesVfs::Open;
    vfs_.xDelete = &SyncedFilesVfs::Delete;
    methods_ = {};
    current_ = this;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("cannot register the layer");
  }
  ~SyncedFilesVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    current_ = nullptr;
  }
  SyncedFilesVfs(const SyncedFilesVfs&) = delete;
  SyncedFilesVfs& operator=(const SyncedFilesVfs&) = delete;

  // Writes into `into` every file of `folder` as it was at its last sync; a
  // file never synced is not there.
  void WriteSynced(const std::filesystem::path& folder, const std::filesystem::path& into) {
    std::lock_guard lock(mutex_);
    for (const auto& [path, content] : synced_) {
      const std::filesystem::path file(path);
      if (file.parent_path() != folder) continue;
      std::ofstream(into / file.filename(), std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
  }

 private:
  struct File {
    sqlite3_file base;
    std::string* path;  // null for files without a name
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

  void Remember(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mutex_);
    synced_[path] = std::move(content);
  }
  void Forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    synced_.erase(path);
  }

  static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* own = Of(file);
    std::memset(own, 0, sizeof(File));
    const int rc = current_->real_->xOpen(current_->real_, name, own->Real(), flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    own->path = name ? new std::string(std::filesystem::absolute(name).string()) : nullptr;
    own->base.pMethods = current_->Methods(own->Real()->pMethods);
    return SQLITE_OK;
  }
  static int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
    current_->Forget(std::filesystem::absolute(name).string());
    return current_->real_->xDelete(current_->real_, name, sync_dir);
  }

  // The real file's methods, with sync remembered and close freeing the name.
  const sqlite3_io_methods* Methods(const sqlite3_io_methods* real) {
    std::lock_guard lock(mutex_);
    if (methods_.iVersion) return &methods_;
    methods_.iVersion = real->iVersion;
    methods_.xClose = [](sqlite3_file* f) {
      File* own = Of(f);
      const int rc = own->Real()->pMethods->xClose(own->Real());
      delete own->path;
      own->path = nullptr;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return R(f)->pMethods->xRead(R(f), b, n, o); };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return R(f)->pMethods->xWrite(R(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return R(f)->pMethods->xTruncate(R(f), n); };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      const int rc = R(f)->pMethods->xSync(R(f), flags);
      if (rc == SQLITE_OK && Of(f)->path) current_->Remember(*Of(f)->path);
      return rc;
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) { return R(f)->pMethods->xCheckReservedLock(R(f), r); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) { return R(f)->pMethods->xFileControl(R(f), op, a); };
    methods_.xSectorSize = [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
      return R(f)->pMethods->xShmMap(R(f), i, n, e, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return R(f)->pMethods->xShmLock(R(f), o, n, fl); };
    methods_.xShmBarrier = [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) { return R(f)->pMethods->xShmUnmap(R(f), d); };
    // No memory-mapped reads: every read goes through xRead.
    methods_.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** p) {
      *p = nullptr;
      return SQLITE_OK;
    };
    methods_.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
    return &methods_;
  }
  static sqlite3_file* R(sqlite3_file* f) { return Of(f)->Real(); }

  inline static SyncedFilesVfs* current_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex mutex_;
  std::map<std::string, std::string> synced_;  // path → content at its last sync
};

}  // namespace pv::testsupport
