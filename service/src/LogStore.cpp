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

Json LogStore::GetLogs(const Json& arg) {
  const SqlFilter filter = Filter(arg);
  std::string sql = "SELECT LogID, LogContents FROM Log";
  if (!filter.where.empty()) sql += " WHERE " + filter.where;
  Json records = Json::array();
  db_.QueryEach(sql, Bind(filter), [&](const DbRow& row) {
    auto record = TJSONFunc::ParseJSONObject(row.Text("LogContents"));
    if (record) {
      TJSONFunc::SetString(*record, "LogID", row.Text("LogID"));
      records.push_back(std::move(*record));
    }
    return true;
  });
  return records;
}

bool LogStore::DeleteLogs(const Json& arg) {
  const SqlFilter filter = Filter(arg);
  std::string sql = "DELETE FROM Log";
  if (!filter.where.empty()) sql += " WHERE " + filter.where;
  db_.Execute(sql, Bind(filter));
  return true;
}

}  // namespace pv
