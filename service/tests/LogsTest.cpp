/*
 * Checks how a client's log conditions become SQL, and how GetLogs and DeleteLogs behave over RPC
 * sessions. The first tests call ParseLogCondition and BuildLogFilter directly; the later ones
 * send requests through a client, while the tests fill and count the same log table through
 * log_db_, past the service's own filtering. A refused request must therefore leave both an error
 * at the client and an unchanged row count. The last group fills the log in bulk and looks at
 * answers that are larger than a request, above a configured bound, or read slowly.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LogConditions.h"
#include "RpcTestSupport.h"

namespace pv::rpctest {
namespace {

TEST(LogConditions, AcceptedConditionsBecomeFixedSqlWithBoundLiterals) {
  // One accepted condition: the text as a client sends it, the exact SQL expected for it, and the
  // literals in the order of their ?n placeholders.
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
    // The SQL is rebuilt and not copied from the input: column names get their fixed spelling,
    // keywords become upper case, spacing is made uniform, and each literal moves to params. So "
    // datatype='Error'  " gives "DataType = ?1" with Error bound, a doubled quote is bound as a
    // single one, and the number -12.5 is bound as text.
    const SqlFilter filter = ParseLogCondition(c.text);
    EXPECT_EQ(filter.where, c.where);
    EXPECT_EQ(filter.params, c.params);
  }
}

TEST(LogConditions, AnythingElseIsRefused) {
  // Forty balanced parentheses and, below, 301 comparisons joined by "or": both are well-formed,
  // so they are refused for their size and not for their grammar.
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
  // The text is cut to 60 characters for the trace, since some entries run to thousands.
  for (const auto& text : refused) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_THROW(ParseLogCondition(text), LogConditionError);
  }
}

TEST(LogConditions, AListIsJoinedWithAndAndAFaultNamesItsPosition) {
  // Placeholder numbers run on through the list: the first condition takes ?1, the second ?2 and
  // ?3. Each condition gets its own parentheses; without them the OR in the second would bind more
  // loosely than the joining AND, and rows with LogID 'c' would match whatever their DataType.
  const SqlFilter filter = BuildLogFilter(Json::parse(R"({"SQLConditions":["DataType = 'a'","LogID = 'b' or LogID = 'c'"]})"));
  EXPECT_EQ(filter.where, "(DataType = ?1) AND (LogID = ?2 OR LogID = ?3)");
  EXPECT_EQ(filter.params, (std::vector<std::string>{"a", "b", "c"}));
  // Null, an object without SQLConditions and an empty list all give an empty where, which means
  // no restriction.
  EXPECT_TRUE(BuildLogFilter(nullptr).where.empty());
  EXPECT_TRUE(BuildLogFilter(Json::object()).where.empty());
  EXPECT_TRUE(BuildLogFilter(Json::parse(R"({"SQLConditions":[]})")).where.empty());
  try {
    // The position in the message counts from zero, so the number 5, second in the list, is
    // reported as SQLConditions[1].
    BuildLogFilter(Json::parse(R"({"SQLConditions":["DataType = 'a'", 5]})"));
    FAIL();
  } catch (const LogConditionError& e) {
    EXPECT_EQ(std::string(e.what()), "SQLConditions[1]: not a text");
  }
  // A bare text in place of the list is an error. Taken as "no conditions" it would select every
  // record, which for a deletion means the whole log.
  EXPECT_THROW(BuildLogFilter(Json::parse(R"({"SQLConditions":"DataType = 'a'"})")), LogConditionError);
  Json too_many = Json::object();
  too_many["SQLConditions"] = Json::array();
  for (int i = 0; i < 65; ++i) too_many["SQLConditions"].push_back("DataType = 'a'");
  EXPECT_THROW(BuildLogFilter(too_many), LogConditionError);
}

// Starts each test with five rows, L1 to L5, and a connected client. Four hold JSON objects; L5
// does not, so GetLogs leaves it out while RowCount and DeleteLogs still reach it. Tests that
// compare answers expect at most four records, those that compare the table expect five.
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
    // Written with plain SQL because Add takes a Json record and could not store text that is not
    // JSON. Its LogTime is the bare date, the exact value that the deletion test uses as its
    // limit.
    log_db_->Execute("INSERT INTO Log (LogID, LogTime, DataType, LogContents) VALUES ('L5', '2026-12-16', 'Error', 'not json')");
    client_ = Client();
  }
  // Sends the conditions as GetLogs' argument and returns the LogIDs in answer order. The answer
  // is a JSON string that itself holds a JSON array, hence the second parse.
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
  // The date pattern alone fits L3, L4 and L5; the second condition drops the two Errors, which
  // leaves L3.
  EXPECT_EQ(Ids(Json::array({"LogTime like '2026-12-16%'", "DataType <> 'Error'"})), (Ids_{"L3"}));
  EXPECT_EQ(Ids(Json::array()), (Ids_{"L1", "L2", "L3", "L4"}));
  EXPECT_EQ(Ids(Json::array({"DataType = 'it''s'"})), (Ids_{"L3"}));
  // Injection attempts are literals: they match only rows holding that text.
  EXPECT_EQ(Ids(Json::array({"DataType = 'x'' OR ''1''=''1'"})), Ids_{});
  EXPECT_EQ(Ids(Json::array({"DataType = 'Error'' --'"})), Ids_{});
  const Json records = Json::parse(client_->CallServerMethod("GetLogs", R"({"SQLConditions":["LogID = 'L2'"]})").get<std::string>());
  ASSERT_EQ(records.size(), 1u);
  // Comparing the dumped text also fixes the key order: the stored keys come first as they were
  // written, and LogID is appended after them.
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
    // DeleteLogs goes first, so that the row count below would show a deletion made before the
    // fault was found, for instance by a valid first condition whose neighbour is malformed.
    EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod("DeleteLogs", arg); }, &message), protocol::kServerMethodFailed);
    EXPECT_EQ(message.rfind("SQLConditions", 0), 0u) << message;
    EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod("GetLogs", arg); }), protocol::kServerMethodFailed);
    EXPECT_EQ(RowCount(), 5u);
  }
}

// Nested conditions in the shapes that cost SQLite's parser the most per level.
std::string Nested(const std::string& open, int levels) {
  // Adds one ")" for each `open`, so `open` must leave exactly one parenthesis unclosed. Two
  // levels of "not (" give "not (not (DataType = 'Error'))".
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += "DataType = 'Error'";
  for (int i = 0; i < levels; ++i) text += ")";
  return text;
}

TEST_F(LogsFixture, ConditionsNestedUpToTheBoundRunAndDeeperOnesAreRefusedByName) {
  const struct {
    const char* open;
    // How much of the nesting bound one `open` uses up: "not (" counts twice, once for the
    // operator and once for the parenthesis.
    int levels_per_open;
  } shapes[] = {
      {"(", 1},
      {"not (", 2},
      {"DataType = 'x' or (", 1},
      {"DataType = 'x' or DataType = 'y' and (", 1},
      {"DataType = 'x' or DataType = 'y' and not (", 2},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.open);
    const int fitting = kMaxConditionNesting / shape.levels_per_open;
    // A harmless condition stands first so that the nested one has index 1, which the refusal
    // below must name.
    const Json at_bound = Json::array({"LogID <> ''", Nested(shape.open, fitting)});
    EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod("GetLogs", Json{{"SQLConditions", at_bound}}.dump()); }), 0);
    // LogID 'none' matches no row, so the deletion really runs at the bound and still leaves all
    // five rows for the next shape.
    const Json none_at_bound = Json::array({"LogID = 'none'", Nested(shape.open, fitting)});
    EXPECT_EQ(client_->CallServerMethod("DeleteLogs", Json{{"SQLConditions", none_at_bound}}.dump()), true);
    // 30 levels: well-formed, but beyond what the database's parser takes.
    const Json deep = Json::array({"LogID <> ''", Nested(shape.open, 30 / shape.levels_per_open)});
    for (const char* method : {"GetLogs", "DeleteLogs"}) {
      std::string message;
      EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod(method, Json{{"SQLConditions", deep}}.dump()); }, &message),
                protocol::kServerMethodFailed);
      EXPECT_EQ(message.rfind("SQLConditions[1]: nesting deeper than", 0), 0u) << message;
    }
    EXPECT_EQ(RowCount(), 5u);
  }
}

TEST_F(LogsFixture, DeleteLogsDeletesTheMatchingRowsAndEverythingWithoutConditions) {
  // Times compare as text. L1 and L2 sort before '2026-12-16'; L3 and L4 begin with it and are
  // longer, so they sort after it, and L5 equals it. The three stay, though Ids shows just two of
  // them.
  EXPECT_EQ(client_->CallServerMethod("DeleteLogs", R"({"SQLConditions":["LogTime < '2026-12-16'"]})"), true);
  EXPECT_EQ(Ids(Json::array()), (std::vector<std::string>{"L3", "L4"}));
  EXPECT_EQ(client_->CallServerMethod("DeleteLogs", R"({"SQLConditions":[]})"), true);
  EXPECT_EQ(RowCount(), 0u);
}

// The arguments that once turned into "no condition" and deleted every record.
TEST_F(LogsFixture, DeleteLogsWithAnArgumentThatDoesNotParseDeletesNothing) {
  const std::string one = R"({"SQLConditions":["LogID = 'L1'"])";
  const std::string arguments[] = {
      one,                                                                         // truncated
      R"({"SQLConditions":["LogID = 'L1'"],"x":)" + std::string(64, '[') + std::string(64, ']') + "}",  // 65 deep
      R"({"SQLConditions":["LogID = 'L1'"],"Limit":1e400})",
      "1e400",
  };
  for (const std::string& arg : arguments) {
    SCOPED_TRACE(arg);
    std::string message;
    EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod("DeleteLogs", arg); }, &message), protocol::kServerMethodFailed);
    EXPECT_EQ(message.rfind("the argument is not valid JSON: ", 0), 0u) << message;
    EXPECT_EQ(RowCount(), 5u);
  }
  // The closing brace makes the truncated argument valid, and now it deletes L1 alone. This shows
  // that the refusals above came from the parse and not from the condition.
  EXPECT_EQ(client_->CallServerMethod("DeleteLogs", one + "}"), true);
  EXPECT_EQ(RowCount(), 4u);
}

// An empty argument is no argument: no condition, as for {}.
TEST_F(LogsFixture, AnEmptyArgumentSelectsEveryRecord) {
  // Four records, not five, because L5 is skipped in the answer; the deletion with a blank
  // argument below removes it too.
  EXPECT_EQ(Json::parse(client_->CallServerMethod("GetLogs", "").get<std::string>()).size(), 4u);
  EXPECT_EQ(client_->CallServerMethod("DeleteLogs", " "), true);
  EXPECT_EQ(RowCount(), 0u);
}

}  // namespace
}  // namespace pv::rpctest

namespace pv::rpctest {
namespace {

TEST_F(RpcFixture, StoredLogsLargerThanAnyRequestAreReadWhole) {
  constexpr int kRows = 64000;
  FillLog(*log_db_, kRows);
  auto client = Client();
  const Json answer = client->CallServerMethod("GetLogs", "{}");
  ASSERT_TRUE(answer.is_string());
  // Taken by reference, since a copy would double some 22 MB of text.
  const std::string& text = answer.get_ref<const std::string&>();
  EXPECT_GT(text.size(), protocol::kMaxMessageSize);
  // Checked without building 64000 objects: every record is there, in order.
  size_t records = 0;
  for (size_t at = text.find("\"LogID\":\"G"); at != std::string::npos; at = text.find("\"LogID\":\"G", at + 1))
    ++records;
  EXPECT_EQ(records, static_cast<size_t>(kRows));
  ASSERT_EQ(text.front(), '[');
  ASSERT_EQ(text.back(), ']');
  // FillLog begins each record with CallbackId, so the last match starts the last record. The
  // length leaves out the array's closing bracket.
  const size_t last_at = text.rfind("{\"CallbackId\"");
  const Json last = Json::parse(text.substr(last_at, text.size() - 1 - last_at));
  EXPECT_EQ(last["LogID"], "G" + std::to_string(kRows));
  EXPECT_EQ(last["Data"]["Message"].get<std::string>().rfind(std::to_string(kRows) + " 000", 0), 0u);
  // The first "},{" lies between two records, because the brace that closes Data is followed by
  // "LogID". Starting at 1 skips the opening bracket, and the length then ends the piece exactly
  // on the first record's own brace.
  EXPECT_EQ(Json::parse(text.substr(1, text.find("},{")))["LogID"], "G1");
  // The session goes on, and a narrower condition reads its part.
  const Json part = Json::parse(
      client->CallServerMethod("GetLogs", R"({"SQLConditions":["LogTime like '2026-12-16%'", "LogID like 'G1000%'"]})")
          .get<std::string>());
  EXPECT_EQ(part.size(), 11u);  // G1000, G10000-G10009
}

TEST_F(RpcFixture, AnAnswerAboveItsBoundIsRefusedAndTheSessionGoesOn) {
  // Forty records of over 1000 bytes each come to more than 40,000 bytes against a bound of
  // 16,384, while the single record asked for at the end fits.
  Start([](rpc::ManagementOptions& o) { o.server.max_answer = 16 * 1024; });
  for (int i = 0; i < 40; ++i)
    storage::AppendLog(*log_db_, "L" + std::to_string(i), "2026-12-16 10:00:00.000", "Information",
                       Json{{"CallbackId", "Log"}, {"Data", {{"Message", std::string(1000, 'x')}}}}.dump());
  auto client = Client();
  std::string message;
  EXPECT_EQ(ErrorOf([&] { client->CallServerMethod("GetLogs", "{}"); }, &message), protocol::kMessageTooLarge);
  EXPECT_NE(message.find("16384"), std::string::npos) << message;
  EXPECT_NO_THROW(client->CallServerMethod("GetLogs", R"({"SQLConditions":["LogID = 'L1'"]})"));
}

TEST_F(RpcFixture, AnAnswerThatPassesItsBoundWhileSentEndsTheSession) {
  // The first pieces are on the wire before the bound is reached: no error can
  // follow them on the line, so the session ends instead of sending more.
  Start([](rpc::ManagementOptions& o) { o.server.max_answer = 256 * 1024; });
  // At about 350 bytes a record this makes some 700,000 bytes, well above the bound of 262,144.
  FillLog(*log_db_, 2000);
  auto client = Client();
  EXPECT_THROW(client->CallServerMethod("GetLogs", "{}"), std::runtime_error);
  EXPECT_FALSE(client->IsOpen());
  // A new client, because the first one's session is gone: the service itself must still answer.
  EXPECT_EQ(Json::parse(Client()->CallServerMethod("GetLogs", R"({"SQLConditions":["LogID = 'G7'"]})").get<std::string>())
                .size(),
            1u);
}

// A client with a tiny receive window that reads a large answer slowly but
// steadily: the service's send buffer then drains in small steps, each far
// shorter than the send time-out, and the session must not be cut.
TEST_F(RpcFixture, AReaderWithATinyWindowThatKeepsReadingIsNotCutOff) {
  using namespace std::chrono_literals;
  Start([](rpc::ManagementOptions& o) { o.server.send_timeout = 500ms; });
  FillLog(*log_db_, 12000);  // about 4 MB
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer size is set before connect, since the receive window is agreed while the connection
  // is set up.
  const int tiny = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port_);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  // A service that stops sending makes recv fail after ten seconds, so the test ends with a
  // failure and does not hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto send_line = [&](const std::string& message) {
    const std::string framed = protocol::Frame(message);
    ASSERT_EQ(::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
  };
  // The service speaks first: its greeting carries the nonce from which the proof is computed, so
  // it must be read before authenticating, and GetLogs follows only once that has succeeded.
  const Json hello = Json::parse(testsupport::ReadLine(fd));
  send_line(protocol::BuildRequest(1, "Session.Authenticate",
                                   Json::array({protocol::ComputeProof(kSecret, hello["params"]["Nonce"].get<std::string>())})));
  ASSERT_EQ(Json::parse(testsupport::ReadLine(fd))["result"], true);
  send_line(protocol::BuildRequest(2, "TDSBridgeManager.GetLogs", Json::array({"{}"})));
  // 2 KB every 2 ms: about a megabyte a second, with never a pause.
  std::string answer;
  // At this pace about 4 MB take some four seconds, many times the 500 ms time-out, so a time-out
  // counted over the whole answer would cut the session.
  char buffer[2048];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    // JSON text escapes line breaks inside strings, so a raw one can only be the end of the
    // message.
    if (answer.back() == '\n') break;
    std::this_thread::sleep_for(2ms);
  }
  ::close(fd);
  ASSERT_FALSE(answer.empty());
  answer.pop_back();
  // Parsing without exceptions turns a cut answer into a value that is no object, and the check
  // below can then report how many bytes arrived.
  const Json parsed = Json::parse(answer, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << "the answer was cut after " << answer.size() << " bytes";
  EXPECT_EQ(Json::parse(parsed["result"].get<std::string>()).size(), 12000u);
}

}  // namespace
}  // namespace pv::rpctest
