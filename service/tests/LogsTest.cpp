#include "LogConditions.h"
#include "RpcTestSupport.h"

namespace pv::rpctest {
namespace {

TEST(LogConditions, AcceptedConditionsBecomeFixedSqlWithBoundLiterals) {
  struct Case {
    const char* text;
    const char* where;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"DataType = 'Error'", "DataType = ?1", {"Error"}},
      {"  datatype='Error'  ", "DataType = ?1", {"Error"}},
      {"LogTime like '2026-12-16%'", "LogTime LIKE ?1", {"2026-12-16%"}},
      {"LogContents NOT LIKE '%x_y%'", "LogContents NOT LIKE ?1", {"%x_y%"}},
      {"LogID <> 'a' and (DataType >= 'E' or not DataType <= 'W')",
       "LogID <> ?1 AND (DataType >= ?2 OR NOT DataType <= ?3)", {"a", "E", "W"}},
      {"DataType = 'it''s'", "DataType = ?1", {"it's"}},
      {"DataType = ''", "DataType = ?1", {""}},
      {"DataType = -12.5", "DataType = ?1", {"-12.5"}},
      {"LogTime>'x'AND LogTime<'y'", "LogTime > ?1 AND LogTime < ?2", {"x", "y"}},
      {"DataType = 'x; DROP TABLE Log; --'", "DataType = ?1", {"x; DROP TABLE Log; --"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const SqlFilter filter = ParseLogCondition(c.text);
    EXPECT_EQ(filter.where, c.where);
    EXPECT_EQ(filter.params, c.params);
  }
}

TEST(LogConditions, AnythingElseIsRefused) {
  const std::string deep = std::string(40, '(') + "DataType = 'x'" + std::string(40, ')');
  std::string many = "DataType = '1'";
  for (int i = 0; i < 300; ++i) many += " or DataType = '1'";
  const std::string refused[] = {
      "",
      "   ",
      "Message = 'x'",
      "DataType = 'x'; DELETE FROM Log",
      "DataType = 'x' -- comment",
      "DataType = 'x' /* c */",
      "DataType = 'unclosed",
      "(DataType = 'x'",
      "DataType = 'x')",
      "DataType = upper('x')",
      "DataType = LogID",
      "DataType == 'x'",
      "DataType 'x'",
      "DataType =",
      "DataType = 'x' DataType = 'y'",
      "1 = 1",
      "'a' = 'a'",
      "DataType = 'x' or",
      "not",
      "DataType is null",
      "DataType = 12abc",
      "DataType = 0x1F",
      "DataType in ('a')",
      "DataType = \"x\"",
      deep,
      many,
      std::string("DataType = 'a\0b'", 17),
      "DataType = '" + std::string(5000, 'a') + "'",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_THROW(ParseLogCondition(text), LogConditionError);
  }
}

TEST(LogConditions, AListIsJoinedWithAndAndAFaultNamesItsPosition) {
  const SqlFilter filter = BuildLogFilter(Json::parse(R"({"SQLConditions":["DataType = 'a'","LogID = 'b' or LogID = 'c'"]})"));
  EXPECT_EQ(filter.where, "(DataType = ?1) AND (LogID = ?2 OR LogID = ?3)");
  EXPECT_EQ(filter.params, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(BuildLogFilter(nullptr).where.empty());
  EXPECT_TRUE(BuildLogFilter(Json::object()).where.empty());
  EXPECT_TRUE(BuildLogFilter(Json::parse(R"({"SQLConditions":[]})")).where.empty());
  try {
    BuildLogFilter(Json::parse(R"({"SQLConditions":["DataType = 'a'", 5]})"));
    FAIL();
  } catch (const LogConditionError& e) {
    EXPECT_EQ(std::string(e.what()), "SQLConditions[1]: not a text");
  }
  EXPECT_THROW(BuildLogFilter(Json::parse(R"({"SQLConditions":"DataType = 'a'"})")), LogConditionError);
  Json too_many = Json::object();
  too_many["SQLConditions"] = Json::array();
  for (int i = 0; i < 65; ++i) too_many["SQLConditions"].push_back("DataType = 'a'");
  EXPECT_THROW(BuildLogFilter(too_many), LogConditionError);
}

class LogsFixture : public RpcFixture {
 protected:
  void Add(const std::string& id, const std::string& time, const std::optional<std::string>& type, const Json& record) {
    storage::AppendLog(*log_db_, id, time, type, record.dump());
  }
  void SetUp() override {
    RpcFixture::SetUp();
    Add("L1", "2026-12-14 10:00:00.000", "Error", Json{{"CallbackId", "Log"}, {"Event", "A"}, {"Data", {{"Type", "Error"}}}});
    Add("L2", "2026-12-15 11:00:00.000", "Information", Json{{"CallbackId", "Log"}, {"Event", "B"}, {"Data", {{"Type", "Information"}}}});
    Add("L3", "2026-12-16 12:00:00.000", "it's", Json{{"CallbackId", "Log"}, {"Event", "C"}, {"Data", {{"Type", "it's"}}}});
    Add("L4", "2026-12-16 13:00:00.000", "Error", Json{{"CallbackId", "Log"}, {"Event", "D"}, {"Data", {{"Type", "Error"}}}});
    log_db_->Execute("INSERT INTO Log (LogID, LogTime, DataType, LogContents) VALUES ('L5', '2026-12-16', 'Error', 'not json')");
    client_ = Client();
  }
  std::vector<std::string> Ids(const Json& conditions) {
    const Json answer = client_->CallServerMethod("GetLogs", Json{{"SQLConditions", conditions}}.dump());
    std::vector<std::string> ids;
    for (const auto& record : Json::parse(answer.get<std::string>())) ids.push_back(record["LogID"]);
    return ids;
  }
  size_t RowCount() { return log_db_->Query("SELECT LogID FROM Log").size(); }
  std::unique_ptr<RpcClient> client_;
};

TEST_F(LogsFixture, GetLogsReturnsTheRowsMeetingEveryConditionEachWithItsLogID) {
  using Ids_ = std::vector<std::string>;
  EXPECT_EQ(Ids(Json::array({"DataType = 'Error'"})), (Ids_{"L1", "L4"}));  // L5 is no JSON object: skipped
  EXPECT_EQ(Ids(Json::array({"LogTime like '2026-12-16%'", "DataType <> 'Error'"})), (Ids_{"L3"}));
  EXPECT_EQ(Ids(Json::array()), (Ids_{"L1", "L2", "L3", "L4"}));
  EXPECT_EQ(Ids(Json::array({"DataType = 'it''s'"})), (Ids_{"L3"}));
  // Injection attempts are literals: they match only rows holding that text.
  EXPECT_EQ(Ids(Json::array({"DataType = 'x'' OR ''1''=''1'"})), Ids_{});
  EXPECT_EQ(Ids(Json::array({"DataType = 'Error'' --'"})), Ids_{});
  const Json records = Json::parse(client_->CallServerMethod("GetLogs", R"({"SQLConditions":["LogID = 'L2'"]})").get<std::string>());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dump(), R"({"CallbackId":"Log","Event":"B","Data":{"Type":"Information"},"LogID":"L2"})");
}

TEST_F(LogsFixture, AMalformedConditionFailsBeforeAnythingIsReadOrDeleted) {
  const char* bad[] = {
      R"({"SQLConditions":["LogID = 'L1'; DELETE FROM Log"]})",
      R"({"SQLConditions":["DataType = 'Error'", "Message = 'x'"]})",
      R"({"SQLConditions":["DataType = 'Error'", 7]})",
      R"({"SQLConditions":"DataType = 'Error'"})",
  };
  for (const char* arg : bad) {
    SCOPED_TRACE(arg);
    std::string message;
    EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod("DeleteLogs", arg); }, &message), protocol::kServerMethodFailed);
    EXPECT_EQ(message.rfind("SQLConditions", 0), 0u) << message;
    EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod("GetLogs", arg); }), protocol::kServerMethodFailed);
    EXPECT_EQ(RowCount(), 5u);
  }
}

TEST_F(LogsFixture, DeleteLogsDeletesTheMatchingRowsAndEverythingWithoutConditions) {
  EXPECT_EQ(client_->CallServerMethod("DeleteLogs", R"({"SQLConditions":["LogTime < '2026-12-16'"]})"), true);
  EXPECT_EQ(Ids(Json::array()), (std::vector<std::string>{"L3", "L4"}));
  EXPECT_EQ(client_->CallServerMethod("DeleteLogs", R"({"SQLConditions":[]})"), true);
  EXPECT_EQ(RowCount(), 0u);
}

}  // namespace
}  // namespace pv::rpctest

namespace pv::rpctest {
namespace {

TEST_F(RpcFixture, AnAnswerAboveTheMessageLimitIsRefusedAndTheSessionGoesOn) {
  Start([](rpc::ManagementOptions& o) { o.server.max_message = 16 * 1024; });
  for (int i = 0; i < 40; ++i)
    storage::AppendLog(*log_db_, "L" + std::to_string(i), "2026-12-16 10:00:00.000", "Information",
                       Json{{"CallbackId", "Log"}, {"Data", {{"Message", std::string(1000, 'x')}}}}.dump());
  auto client = Client();
  std::string message;
  EXPECT_EQ(ErrorOf([&] { client->CallServerMethod("GetLogs", "{}"); }, &message), protocol::kMessageTooLarge);
  EXPECT_NO_THROW(client->CallServerMethod("GetLogs", R"({"SQLConditions":["LogID = 'L1'"]})"));
}

}  // namespace
}  // namespace pv::rpctest
