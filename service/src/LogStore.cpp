/*
 * Answers log queries and deletions with a filter parsed from the client's argument. Deletion runs
 * at once on the store's database, while a query returns a source with its own reader, which runs
 * the selection only when it is written out.
 */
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

// Gives a malformed condition the error type that service methods use for refusals, with its
// message unchanged.
SqlFilter Filter(const Json& arg) {
  try {
    return BuildLogFilter(arg);
  } catch (const LogConditionError& e) {
    throw BridgeServiceError(e.what());
  }
}

std::string Where(const SqlFilter& filter) { return filter.where.empty() ? "" : " WHERE " + filter.where; }

// The selected records as one JSON array, read from a snapshot of the log and
// handed on in pieces of about kTextPiece as the rows come.
class LogSelection final : public protocol::TextSource {
 public:
  LogSelection(const std::filesystem::path& file, SqlFilter filter) : reader_(file), filter_(std::move(filter)) {}

  void Write(const Sink& sink, const StillWanted& still_wanted) override {
    std::string piece = "[";
    piece.reserve(2 * protocol::kTextPiece);
    bool wanted = true, first = true;
    reader_.QueryEach("SELECT LogID, LogContents FROM Log" + Where(filter_), Bind(filter_), [&](const DbRow& row) {
      // A row whose contents do not parse as an object is skipped, and the comma logic below does
      // not count it.
      auto record = TJSONFunc::ParseJSONObject(row.Text("LogContents"));
      if (!record) return true;
      TJSONFunc::SetString(*record, "LogID", row.Text("LogID"));
      if (!first) piece += ',';
      first = false;
      // Invalid UTF-8 in a record is replaced; the default handling would throw and break off the
      // whole array.
      piece += record->dump(-1, ' ', false, Json::error_handler_t::replace);
      if (piece.size() < protocol::kTextPiece) return true;
      wanted = sink(piece);
      piece.clear();
      // Returning false ends the query once the sink declines a piece. The closing bracket is then
      // left out too.
      return wanted;
    }, still_wanted);
    if (!wanted) return;
    // With no usable row the piece still holds its opening bracket, so the result is [].
    piece += ']';
    sink(piece);
  }

  void Interrupt() override { reader_.Interrupt(); }

 private:
  DbReader reader_;
  const SqlFilter filter_;
};

}  // namespace

std::unique_ptr<protocol::TextSource> LogStore::GetLogs(const Json& arg) {
  // Parsed before the database is opened, so a malformed condition throws here and not while the
  // text is being written.
  SqlFilter filter = Filter(arg);
  db_.Open();  // the file and its table exist before a reader opens it
  return std::make_unique<LogSelection>(db_.File(), std::move(filter));
}

bool LogStore::DeleteLogs(const Json& arg) {
  const SqlFilter filter = Filter(arg);
  db_.DeleteRows("Log", filter.where, Bind(filter));
  return true;
}

}  // namespace pv
