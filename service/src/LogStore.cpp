#include "LogStore.h"

#include "Database.h"
#include "LogConditions.h"

namespace pv {
namespace {

std::vector<DbValue> Bind(const SqlFilter& filter) {
  std::vector<DbValue> params;
  params.reserve(filter.params.size());
  for (const auto& p : filter.params) params.emplace_back(p);
  return params;
}

SqlFilter Filter(const Json& arg) {
  try {
    return BuildLogFilter(arg);
  } catch (const LogConditionError& e) {
    throw BridgeServiceError(e.what());
  }
}

}  // namespace

std::string LogStore::GetLogs(const Json& arg) {
  const SqlFilter filter = Filter(arg);
  std::string sql = "SELECT LogID, LogContents FROM Log";
  if (!filter.where.empty()) sql += " WHERE " + filter.where;
  std::string text = "[";
  bool too_large = false;
  db_.QueryEach(sql, Bind(filter), [&](const DbRow& row) {
    auto record = TJSONFunc::ParseJSONObject(row.Text("LogContents"));
    if (!record) return true;
    TJSONFunc::SetString(*record, "LogID", row.Text("LogID"));
    if (text.size() > 1) text += ',';
    text += record->dump(-1, ' ', false, Json::error_handler_t::replace);
    too_large = text.size() >= max_text_;
    return !too_large;
  });
  if (too_large)
    throw BridgeServiceError("the selected log records exceed " + std::to_string(max_text_) +
                             " bytes: select fewer with SQLConditions");
  text += ']';
  return text;
}

bool LogStore::DeleteLogs(const Json& arg) {
  const SqlFilter filter = Filter(arg);
  std::string sql = "DELETE FROM Log";
  if (!filter.where.empty()) sql += " WHERE " + filter.where;
  db_.Execute(sql, Bind(filter));
  return true;
}

}  // namespace pv
