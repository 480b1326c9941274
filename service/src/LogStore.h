// Reading and deleting log records for the management clients. The log worker
// appends on the same connection; every statement here holds its lock.
#pragma once

#include "IBridgeService.h"

namespace pv {

class Database;

class LogStore final : public ILogStore {
 public:
  explicit LogStore(Database& log_db) : db_(log_db) {}
  // [record with its "LogID"...], the rows meeting every condition in the engine's order.
  Json GetLogs(const Json& arg) override;
  // Deletes the rows meeting every condition (all rows without one); true.
  bool DeleteLogs(const Json& arg) override;

 private:
  Database& db_;
};

}  // namespace pv
