// The log on a disk that is full: DeleteLogs still deletes, gives the space
// back to the disk and leaves room for the next records. A small tmpfs of the
// test's own, in a mount namespace of its own, is the disk.
#include <gtest/gtest.h>

#include "Database.h"
#include "LogStore.h"
#include "ServiceStorage.h"
#include "ServiceTestSupport.h"
#include "SmallDisk.h"

namespace pv {
namespace {

using testsupport::FillLog;
using testsupport::SmallDisk;

std::string Mib(uint64_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

void Append(Database& log, const std::string& id) {
  storage::AppendLog(log, id, "2026-12-16 10:00:00.000", std::string("Information"),
                     R"({"CallbackId":"Log","Data":{"Message":"after"}})");
}

// What failed, or "" when all held.
std::string DeleteLogsOnAFullDisk(SmallDisk& disk) {
  const std::filesystem::path& folder = disk.Path();
  auto log = storage::MakeLogDatabase(folder);
  LogStore logs(*log);
  for (int i = 0; i < 10; ++i) FillLog(*log, 2000);  // about 6 MiB of rows, a journal's worth at a time
  log->Shrink();
  const uint64_t log_size = std::filesystem::file_size(folder / storage::kLogFileName);
  if (log_size < (4u << 20)) return "the log holds only " + Mib(log_size);

  disk.Fill();
  if (disk.FreeBytes() > 0) return "the disk is not full: " + Mib(disk.FreeBytes()) + " free";
  try {
    Append(*log, "refused");
    return "a record was stored on a full disk";
  } catch (const DatabaseError& e) {
    if (!e.DiskFull()) return std::string("storing on a full disk failed otherwise: ") + e.what();
  }

  // Every stored record meets the condition, so the deletion touches every
  // page: no deleting the table wholesale.
  try {
    if (!logs.DeleteLogs(Json::parse(R"({"SQLConditions":["DataType = 'Information'"]})")))
      return "DeleteLogs answered false";
  } catch (const std::exception& e) {
    return std::string("DeleteLogs failed on the full disk: ") + e.what();
  }
  if (const auto left = log->Query("SELECT count(*) AS n FROM Log").front().Integer("n"); left != 0)
    return std::to_string(left) + " records were left";
  const uint64_t free_after = disk.FreeBytes();
  // The reserve is made again out of what was freed; the rest is the disk's.
  if (free_after < log_size - storage::kLogReserveBytes - (1u << 20))
    return "the deletion gave back only " + Mib(free_after) + " of a log of " + Mib(log_size);
  if (const auto wal = std::filesystem::file_size(folder / "Portvane.log-wal"); wal != 0)
    return "the journal was left at " + Mib(wal);
  if (std::filesystem::file_size(folder / "Portvane.log-reserve") != static_cast<uintmax_t>(storage::kLogReserveBytes))
    return "the reserve was not made again";
  try {
    Append(*log, "after");
  } catch (const std::exception& e) {
    return std::string("no record could be stored after the deletion: ") + e.what();
  }
  return {};
}

TEST(FullDiskLogTest, DeleteLogsFreesSpaceOnAFullDisk) {
  SmallDisk disk(16 << 20);
  if (!disk.Unavailable().empty()) GTEST_SKIP() << disk.Unavailable();
  EXPECT_EQ(DeleteLogsOnAFullDisk(disk), "");
}

}  // namespace
}  // namespace pv
