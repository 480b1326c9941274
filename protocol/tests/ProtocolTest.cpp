/*
 * Pins down the wire protocol with GoogleTest: how bytes become lines, how lines become messages,
 * and how messages, pushes and proofs are written. The framer tests feed chunks and collect the
 * result through Drain, while the parser tests look at which variant comes back. The builder tests
 * mostly hold one way of writing against another and require equal bytes, so a change in one
 * writer must be matched in its counterpart.
 */
#include <gtest/gtest.h>

#include "pv/Protocol.h"

namespace pv::protocol {
namespace {

// Takes lines until the framer needs more input. An over-long line appears as the marker "<too
// large>", so its place among the others can be checked. The optional statuses leave out the final
// kNeedMore.
std::vector<std::string> Drain(LineFramer& framer, std::vector<LineFramer::Status>* statuses = nullptr) {
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    const auto status = framer.Next(line);
    if (status == LineFramer::Status::kNeedMore) return lines;
    if (statuses) statuses->push_back(status);
    lines.push_back(status == LineFramer::Status::kMessage ? line : "<too large>");
  }
}

TEST(LineFramer, SplitsLinesAcrossChunksAndDropsCarriageReturn) {
  LineFramer framer(64);
  framer.Feed("{\"a\":1}\n{\"b\"");
  EXPECT_EQ(Drain(framer), std::vector<std::string>{"{\"a\":1}"});
  // Completes the line begun in the first chunk, then adds a bare newline. The framer reports that
  // one as an empty line; skipping it is left to the caller.
  framer.Feed(":2}\r\n\n");
  EXPECT_EQ(Drain(framer), (std::vector<std::string>{"{\"b\":2}", ""}));
  EXPECT_EQ(framer.Pending(), 0u);
}

TEST(LineFramer, OverlongLineIsReportedOnceAndSkippedToItsEnd) {
  LineFramer framer(8);
  // Ten bytes against a limit of 8 are enough to report the line without waiting for its end.
  framer.Feed("0123456789");  // already above the limit, no newline yet
  std::vector<LineFramer::Status> statuses;
  EXPECT_EQ(Drain(framer, &statuses), std::vector<std::string>{"<too large>"});
  framer.Feed(std::string(100000, 'x'));  // the rest of that line is dropped, not held
  EXPECT_TRUE(Drain(framer).empty());
  EXPECT_EQ(framer.Pending(), 0u);
  // "yy" still belongs to the skipped line. Its newline ends the skipping without a second report,
  // and "ok" is the first line to come through.
  framer.Feed("yy\nok\n");
  EXPECT_EQ(Drain(framer), std::vector<std::string>{"ok"});
  // An over-long line that arrives whole is skipped the same way.
  framer.Feed("0123456789\nfine\n");
  EXPECT_EQ(Drain(framer), (std::vector<std::string>{"<too large>", "fine"}));
  // Exactly the limit is accepted.
  framer.Feed("12345678\n");
  EXPECT_EQ(Drain(framer), std::vector<std::string>{"12345678"});
}

// One large message must not leave its memory behind for the rest of a connection. Both the
// framer's buffer and the caller's string are measured, since storage may pass between the two.
TEST(LineFramer, NoLargeBufferStaysAfterALargeLine) {
  const std::string large(4 * 1024 * 1024, 'x');
  const struct {
    const char* name;
    std::string bytes;
    size_t max;
  } cases[] = {
      {"followed by a short line", large + "\nnext\n", large.size()},
      {"between short lines", "first\n" + large + "\nlast\n", large.size()},
      {"over the limit", large + "\nnext\n", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFramer framer(c.max);
    // Fed in 64 KiB chunks, so the 4 MiB line builds up over many calls as it would from a socket.
    for (size_t at = 0; at < c.bytes.size(); at += 65536) framer.Feed(std::string_view(c.bytes).substr(at, 65536));
    std::string line;
    // Only the state after the last line matters, so the lines in between are not looked at.
    while (framer.Next(line) != LineFramer::Status::kNeedMore) {
    }
    EXPECT_LE(framer.Held(), LineFramer::kKeptBuffer);
    EXPECT_LE(line.capacity(), LineFramer::kKeptBuffer) << "the last line is short: the large one is let go";
  }
  // A line that fills the buffer alone is handed over whole, and the framer lets its storage go.
  LineFramer framer(large.size());
  // Nothing follows the newline here, so no later line can be what makes the framer shrink.
  framer.Feed(large + "\n");
  // Starts out filled to show that Next replaces the old content instead of appending to it.
  std::string line = "an earlier line";
  ASSERT_EQ(framer.Next(line), LineFramer::Status::kMessage);
  EXPECT_EQ(line.size(), large.size());
  EXPECT_LE(framer.Held(), LineFramer::kKeptBuffer);
}

TEST(LineFramer, ACrlfLineOfExactlyTheLimitPassesWhereverTheReadsSplitIt) {
  const std::string line = "12345678\r\n";
  // Covers all eleven cuts of the ten bytes, including the two where one chunk is empty. The
  // hardest is 9: the framer then holds "12345678\r", one byte above its limit, and must wait to
  // see whether a newline follows.
  for (size_t split = 0; split <= line.size(); ++split) {
    SCOPED_TRACE(split);
    LineFramer framer(8);
    framer.Feed(line.substr(0, split));
    std::vector<std::string> lines = Drain(framer);
    framer.Feed(line.substr(split));
    for (auto& more : Drain(framer)) lines.push_back(more);
    EXPECT_EQ(lines, std::vector<std::string>{"12345678"});
  }
  // One byte more than the limit before the CR is still too large, however it arrives.
  LineFramer framer(8);
  // Nine bytes before the CR exceed the limit whatever comes next, so the report does not wait for
  // the newline.
  framer.Feed("123456789\r");
  EXPECT_EQ(Drain(framer), std::vector<std::string>{"<too large>"});
  framer.Feed("\nok\n");
  EXPECT_EQ(Drain(framer), std::vector<std::string>{"ok"});
  // A CR at the limit that is not followed by its LF makes the line too large.
  framer.Feed("12345678\r");
  // Still undecided: the CR may be half of a line end or part of the content.
  EXPECT_TRUE(Drain(framer).empty());
  // The x settles that the CR was content, which makes the line longer than 8 bytes.
  framer.Feed("x\nok\n");
  EXPECT_EQ(Drain(framer), (std::vector<std::string>{"<too large>", "ok"}));
}

TEST(ParseMessage, ClassifiesRequestsNotificationsAndResponses) {
  auto m = ParseMessage(R"({"jsonrpc":"2.0","id":7,"method":"TDSBridgeManager.GetLogs","params":["{}"]})");
  auto* request = std::get_if<RpcRequest>(&m);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->id, 7);
  EXPECT_FALSE(request->notification);
  EXPECT_EQ(request->params, Json::array({"{}"}));

  // The missing id is what makes this a notification.
  m = ParseMessage(R"({"jsonrpc":"2.0","method":"Channel.Push","params":["a","b","c"]})");
  request = std::get_if<RpcRequest>(&m);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(request->notification);

  // An id may also be a string, and absent params come back as an empty array, so callers need not
  // tell the two apart.
  m = ParseMessage(R"({"jsonrpc":"2.0","id":"cb1","method":"X"})");
  request = std::get_if<RpcRequest>(&m);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->params, Json::array());

  m = ParseMessage(R"({"jsonrpc":"2.0","id":"cb1","result":null})");
  auto* response = std::get_if<RpcResponse>(&m);
  ASSERT_NE(response, nullptr);
  // A null result is still a result: the optional is filled and holds JSON null. Otherwise a
  // method that returns nothing would look unanswered.
  ASSERT_TRUE(response->result.has_value());
  EXPECT_TRUE(response->result->is_null());

  m = ParseMessage(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"no such port"}})");
  response = std::get_if<RpcResponse>(&m);
  ASSERT_NE(response, nullptr);
  ASSERT_TRUE(response->error.has_value());
  EXPECT_EQ(response->error->code, -32000);
  EXPECT_EQ(response->error->message, "no such port");
}

// Each case checks the error code and also the id that the answer can carry. A usable id is kept
// even if the rest is wrong, while one that is missing, an object or a fraction becomes null.
TEST(ParseMessage, RefusesMalformedMessagesWithTheirCode) {
  struct Case {
    const char* line;
    int code;
    // Null stands for an id that could not be taken from the line.
    Json id;
  };
  const Case cases[] = {
      {"not json", kParseError, nullptr},
      {"{\"jsonrpc\":\"2.0\",", kParseError, nullptr},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}]", kInvalidRequest, nullptr},
      {"42", kInvalidRequest, nullptr},
      {R"({"id":1,"method":"a"})", kInvalidRequest, 1},
      {R"({"jsonrpc":"1.0","id":1,"method":"a"})", kInvalidRequest, 1},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"a"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"a"})", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":5})", kInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":2,"method":""})", kInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":2,"method":"a","params":"x"})", kInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":2,"result":1,"error":{"code":1}})", kInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":2,"error":{"message":"x"}})", kInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","result":1})", kInvalidRequest, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = ParseMessage(c.line);
    auto* invalid = std::get_if<RpcInvalid>(&m);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->error.code, c.code);
    EXPECT_EQ(invalid->id, c.id);
    EXPECT_FALSE(invalid->error.message.empty());
  }
}

// A parser that recursed once per bracket could exhaust the stack on 100000 open arrays. Getting
// an RpcInvalid back shows that the depth is handled.
TEST(ParseMessage, TooDeepNestingIsAParseErrorNotACrash) {
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"a","params":[)" + std::string(100000, '[') ;
  auto m = ParseMessage(deep);
  ASSERT_NE(std::get_if<RpcInvalid>(&m), nullptr);
}

TEST(ParseMessage, AMessageOfTooManyValuesIsTooLargeWhateverItsBytes) {
  // The envelope holds five values: the object, "2.0", the id, the method and params.
  const auto request = [](size_t elements, const char* element) {
    std::string line = R"({"jsonrpc":"2.0","id":4,"method":"TDSBridgeManager.GetAllPortList","params":[)";
    for (size_t i = 0; i < elements; ++i) line += std::string(i ? "," : "") + element;
    return line + "]}";
  };
  // Empty containers and empty strings count as one value each, just like a number, so the limit
  // cannot be passed with elements that hold nothing.
  for (const char* element : {"0", "[]", "{}", "\"\""}) {
    SCOPED_TRACE(element);
    // With the five values of the envelope, this makes exactly kMaxMessageValues, which is still
    // accepted. The request below has one element more and is refused.
    auto m = ParseMessage(request(kMaxMessageValues - 5, element));
    auto* fits = std::get_if<RpcRequest>(&m);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits->params.size(), kMaxMessageValues - 5);
    m = ParseMessage(request(kMaxMessageValues - 4, element));
    auto* refused = std::get_if<RpcInvalid>(&m);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->error.code, kMessageTooLarge);
    // The id is null although the line holds 4, so a sender cannot match this refusal by id.
    EXPECT_EQ(refused->id, nullptr);
    EXPECT_NE(refused->error.message.find(std::to_string(kMaxMessageValues)), std::string::npos);
  }
}

TEST(Builders, RoundTripThroughTheParserOnOneLine) {
  const std::string request = BuildRequest("cb1", kCallbackMethod, Json::array({"SearchDevices", "{\"a\":\"x\\ny\"}"}));
  // A raw newline would end the frame early, so none may appear in a built message.
  EXPECT_EQ(request.find('\n'), std::string::npos);
  auto m = ParseMessage(request);
  auto* parsed = std::get_if<RpcRequest>(&m);
  ASSERT_NE(parsed, nullptr);
  // The parameter holds a backslash followed by an n, not a line break. The builder must escape
  // the backslash for the same two characters to come back.
  EXPECT_EQ(parsed->params[1], "{\"a\":\"x\\ny\"}");

  // Compared as whole text, so the order of the keys is fixed as well.
  EXPECT_EQ(BuildResult(4, true), R"({"jsonrpc":"2.0","id":4,"result":true})");
  EXPECT_EQ(BuildError(nullptr, kMessageTooLarge, "message too large"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32003,"message":"message too large"}})");
  EXPECT_EQ(BuildNotification(kPushMethod, Json::array({"CallBackBase", "Trap", "{}"})),
            R"({"jsonrpc":"2.0","method":"Channel.Push","params":["CallBackBase","Trap","{}"]})");
  // Invalid UTF-8 from a failure text never makes building the answer fail.
  EXPECT_NO_THROW(BuildError(1, kServerMethodFailed, std::string("bad \xff byte")));
}

TEST(Builders, ATextAnswerWrittenInPiecesIsTheBuiltTextInBoundedPieces) {
  // Multi-byte characters at every offset around the piece boundary, escapes,
  // control bytes and invalid UTF-8 (lone, truncated and overlong sequences).
  std::string around_boundary(kTextPiece - 8, 'x');
  for (int i = 0; i < 8; ++i) around_boundary += "\xc3\xa9\xe4\xb8\xb2\xf0\x9f\x98\x80";
  const std::string texts[] = {
      "",
      "[{\"a\":\"x\\ny\"}]",
      std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f", 12),
      "bad \xff, \x80, cut \xe4\xb8, overlong \xc0\xaf, surrogate \xed\xa0\x80, past \xf4\x90\x80\x80, end \xf0\x9f",
      around_boundary,
      std::string(3 * kTextPiece + 5, 'q') + "\xf0\x9f\x98\x80",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto source = HeldText(text);
    std::string written = ResultTextHead("cb7");
    size_t pieces = 0;
    source->Write([&](std::string_view piece) {
      EXPECT_LE(piece.size(), kTextPiece);
      EXPECT_FALSE(piece.empty());
      // Each piece is escaped on its own. A character split between two pieces would be treated as
      // invalid bytes twice, and the comparison below would fail.
      AppendEscaped(written, piece);
      ++pieces;
      return true;
    }, {});
    written += kResultTextTail;
    EXPECT_EQ(written, BuildResult("cb7", text));
    // The quotient is rounded up: a text of three pieces and 9 bytes needs at least 4, and the
    // empty text needs none. It is a lower bound because a piece may stop short of the limit to
    // keep a character whole.
    EXPECT_GE(pieces, (text.size() + kTextPiece - 1) / kTextPiece);
  }
}

// BuildPush has to give the same bytes as the general builder, also for quotes, control bytes,
// broken UTF-8 and an empty record.
TEST(Builders, APushIsThePushNotificationByteForByte) {
  const std::string records[] = {
      R"({"CallbackId":"Trap","Data":{"Message":"a \"quoted\" \\ path"}})",
      std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f", 12),
      "bad \xff, cut \xe4\xb8, fine \xc3\xa9\xf0\x9f\x98\x80",
      "",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    EXPECT_EQ(BuildPush("CallBackBase", "Monitoring", record),
              BuildNotification(kPushMethod, Json::array({"CallBackBase", "Monitoring", record})));
  }
}

TEST(Builders, AppendJsonWritesWhatTheLibraryDumpsByteForByte) {
  Json nested = Json::object();
  // The numbers sit at the edges of formatting: the largest unsigned 64-bit value, negative zero,
  // a large exponent and a fraction with no exact binary form. The key needs escaping too.
  nested["k\xc3\xa9y \"q\""] = Json::array({1, -2, 18446744073709551615ULL, 2.5, -0.0, 1e300, 0.1, true, false, nullptr});
  nested["bad \xff key"] = "bad \xff, cut \xe4\xb8, overlong \xc0\xaf, fine \xf0\x9f\x98\x80";
  // The length of 12 takes in the literal's closing zero byte after its 11 characters, so a NUL is
  // covered as well.
  nested["ctl"] = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f", 12);
  nested["empty"] = Json::object();
  nested["none"] = Json::array();
  nested["deep"] = Json::array({Json::object({{"a", Json::array({Json::object()})}}), std::string(100000, 'x')});
  const Json values[] = {nested, Json("plain"), Json(42), Json(nullptr), Json::array(), Json::object()};
  for (const Json& value : values) {
    std::string written;
    AppendJson(written, value);
    // The reference is the library's compact dump, with invalid UTF-8 replaced instead of
    // throwing.
    EXPECT_EQ(written, value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(ServerMethods, TwentyInTheirOrderFoundByFullName) {
  EXPECT_EQ(std::size(kServerMethods), 20u);
  // Positions are checked as well as names, so inserting or moving an entry shows up here.
  EXPECT_EQ(kServerMethods[0].name, "CreateBridge");
  EXPECT_EQ(kServerMethods[19].name, "DeleteLogs");
  const auto* all = FindServerMethod("TDSBridgeManager.GetAllPortList");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->arg, ArgKind::kNone);
  const auto* search = FindServerMethod("TDSBridgeManager.SearchDevices");
  ASSERT_NE(search, nullptr);
  EXPECT_TRUE(search->has_callback);
  // The lookup needs the prefix, the exact case and a name after the prefix.
  EXPECT_EQ(FindServerMethod("GetLogs"), nullptr);
  EXPECT_EQ(FindServerMethod("TDSBridgeManager.getlogs"), nullptr);
  EXPECT_EQ(FindServerMethod("TDSBridgeManager."), nullptr);
}

TEST(Authentication, ProofIsHmacSha256OverLabelAndNonce) {
  // Cross-checked with: printf 'PortvaneAuth1:00ff' | openssl dgst -sha256 -hmac secret-key
  EXPECT_EQ(ComputeProof("secret-key", "00ff"), "2d56a4cac3693fd0c5bf65c68fd7594b333b16b8eb4e002df735fbe93ae40b97");
  EXPECT_TRUE(VerifyProof("secret-key", "00ff", ComputeProof("secret-key", "00ff")));
  // The first two cases change a single character of the secret or the nonce, and the next three
  // change the length of the proof.
  struct Case {
    const char* secret;
    const char* nonce;
    std::string proof;
  };
  // The proof has 64 hex digits, so taking 63 leaves it one short.
  const std::string good = ComputeProof("secret-key", "00ff");
  const Case refused[] = {
      {"secret-kez", "00ff", good},
      {"secret-key", "00fe", good},
      {"secret-key", "00ff", good.substr(0, 63)},
      {"secret-key", "00ff", good + "0"},
      {"secret-key", "00ff", ""},
      {"", "00ff", ComputeProof("", "00ff")},
      {"secret-key", "", ComputeProof("secret-key", "")},
  };
  // The last two proofs are computed correctly from an empty secret and an empty nonce. They must
  // still be refused, or a side without a secret could pass.
  for (const auto& c : refused) EXPECT_FALSE(VerifyProof(c.secret, c.nonce, c.proof)) << c.secret << "/" << c.nonce;
}

TEST(Authentication, NoncesAreFreshHex) {
  const std::string a = MakeNonce(), b = MakeNonce();
  // Two hex digits stand for each random byte.
  EXPECT_EQ(a.size(), kNonceBytes * 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace pv::protocol
