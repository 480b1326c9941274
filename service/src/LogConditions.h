// The filter of GetLogs and DeleteLogs: each "SQLConditions" text is parsed by a
// small grammar into SQL over the four fixed column names, with every literal
// bound as a parameter. Nothing of the client's text reaches the statement but
// the tokens the grammar recognised.
//
//   condition  := term { OR term }
//   term       := factor { AND factor }
//   factor     := NOT factor | '(' condition ')' | comparison
//   comparison := column operator literal
//   column     := LogID | LogTime | DataType | LogContents
//   operator   := = | <> | < | <= | > | >= | LIKE | NOT LIKE
//   literal    := 'text' ('' for one quote) | decimal number
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pv/JSONFunc.h"

namespace pv {

inline constexpr size_t kMaxConditionLength = 4096;
inline constexpr size_t kMaxConditions = 64;
// SQLite's parser has a fixed stack: "a or a and (" costs it five entries per
// level, so 18 such levels overflow it. Refused here, the fault names its condition.
inline constexpr int kMaxConditionNesting = 15;
inline constexpr size_t kMaxComparisons = 256;

class LogConditionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SqlFilter {
  std::string where;                // "" when there is no condition; else the SQL after WHERE
  std::vector<std::string> params;  // bound to ?1..?n in order
};

// One condition text → SQL with ?N placeholders numbered from `first_param`.
// Throws LogConditionError naming the fault.
SqlFilter ParseLogCondition(std::string_view text, size_t first_param = 1);

// The "SQLConditions" of a GetLogs / DeleteLogs argument (null or missing: no
// condition), each element in parentheses, joined with AND. Throws
// LogConditionError "SQLConditions[i]: reason" before anything is read.
SqlFilter BuildLogFilter(const Json& arg);

}  // namespace pv
