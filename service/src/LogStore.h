// Reading and deleting log records for the management clients. The log worker
// appends on the log database's connection, and DeleteLogs runs there too under
// its lock; GetLogs reads through a read-only connection of each call's own, so
// a selection of any size never holds the writer up.
#pragma once

#include <memory>

#include "IBridgeService.h"
#include "pv/Protocol.h"

namespace pv {

class Database;

class LogStore final : public ILogStore {
 public:
  explicit LogStore(Database& log_db) : db_(log_db) {}
  // [record with its "LogID"...] as JSON text, the rows meeting every condition
  // in the engine's order, made row by row while it is written. The conditions
  // are checked here; the reading begins when the text is written. Its size is
  // bounded by the session that writes it.
  std::unique_ptr<protocol::TextSource> GetLogs(const Json& arg) override;
  // Deletes the rows meeting every condition (all rows without one) and gives
  // their space back to the disk, also on a full disk (Database::DeleteRows); true.
  bool DeleteLogs(const Json& arg) override;

 private:
  Database& db_;
};

}  // namespace pv
