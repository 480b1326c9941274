// Fills a log database with many records at once, for the tests and the
// benchmarks that need a large log.
#pragma once

#include <cstdint>

#include "Database.h"

namespace pv::testsupport {

// `rows` log records of about 350 bytes each; 64,000 of them make about three
// days of a busy log, more than the 16 MiB that bounds a request. One statement
// inserts every row, so even that many are made in well under a second.
inline void FillLog(Database& db, int rows) {
  db.Execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO Log (LogID, LogTime, DataType, LogContents) "
      "SELECT 'G' || i, '2026-12-16 10:00:00.000', 'Information', "
      "'{\"CallbackId\":\"Log\",\"Event\":\"PortData\",\"Data\":{\"Type\":\"Information\",\"Message\":\"' "
      "|| i || ' ' || substr(hex(zeroblob(100)), 1, 190) || '\"}}' FROM n",
      {DbValue(int64_t{rows})});
}

}  // namespace pv::testsupport
