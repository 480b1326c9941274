// Reading and deleting log records for the management clients. The log worker
// appends on the same connection; every statement here holds its lock.
#pragma once

#include "IBridgeService.h"
#include "pv/Protocol.h"

namespace pv {

class Database;

class LogStore final : public ILogStore {
 public:
  // `max_text`: the largest answer the store builds before it gives up.
  explicit LogStore(Database& log_db, size_t max_text = protocol::kMaxAnswerSize) : db_(log_db), max_text_(max_text) {}
  // [record with its "LogID"...] as JSON text, the rows meeting every condition in
  // the engine's order. Written row by row: the answer exists once, as text.
  std::string GetLogs(const Json& arg) override;
  // Deletes the rows meeting every condition (all rows without one); true.
  bool DeleteLogs(const Json& arg) override;

 private:
  Database& db_;
  const size_t max_text_;
};

}  // namespace pv
