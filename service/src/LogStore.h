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
  // `max_text`: the largest answer GetLogs begins; a larger selection fails
  // before anything is sent.
  explicit LogStore(Database& log_db, size_t max_text = protocol::kMaxAnswerSize) : db_(log_db), max_text_(max_text) {}
  // [record with its "LogID"...] as JSON text, the rows meeting every condition
  // in the engine's order, made row by row while it is written. The conditions
  // are checked here; the reading begins with the first piece asked for.
  std::unique_ptr<protocol::TextSource> GetLogs(const Json& arg) override;
  // Deletes the rows meeting every condition (all rows without one); true.
  bool DeleteLogs(const Json& arg) override;

 private:
  Database& db_;
  const size_t max_text_;
};

}  // namespace pv
