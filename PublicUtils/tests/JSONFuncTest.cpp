/*
 * Checks parsing, typed reading, changing and writing of JSON values, along with the limits on
 * depth, value count and parsing cost. Tests of the readers go through Parse, which records a
 * failure when a text is rejected, while tests of bad input call ParseJSONValue directly and look
 * at its empty result and the ParseFailure it fills. Order matters in the results: dumps are
 * compared as whole texts, so both the kept names and their positions are checked. The last tests
 * build large objects, one of them with names made to collide in the standard string hash, and
 * compare the time taken.
 */
#include "pv/JSONFunc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>

namespace pv {
namespace {

Json Parse(std::string_view text) {
  auto value = TJSONFunc::ParseJSONValue(text);
  // EXPECT does not leave the function, so a rejected text is recorded here and the caller goes on
  // with a null value.
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// A half goes to the even neighbour: 40808.5 gives 40808 and 40809.5 gives 40810. Texts are read
// as decimal numbers with optional blanks, sign and exponent, while booleans, arrays, hex texts
// and non-finite words give 0.
TEST(JSONFuncTest, GetIntegerReadsTextsNumbersAndRoundsHalfToEven) {
  struct Case {
    const char* json;
    int32_t expected;
  } cases[] = {
      {R"({"Port":"40808"})", 40808},  {R"({"Port":40808.5})", 40808}, {R"({"Port":40809.5})", 40810},
      {R"({"Port":"abc"})", 0},        {R"({})", 0},                     {R"({"Port":2.5})", 2},
      {R"({"Port":3.5})", 4},          {R"({"Port":-2.5})", -2},         {R"({"Port":" +7 "})", 7},
      {R"({"Port":"inf"})", 0},        {R"({"Port":"nan"})", 0},         {R"({"Port":"0x10"})", 0},
      {R"({"Port":true})", 0},         {R"({"Port":[1]})", 0},           {R"({"Port":"1e3"})", 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(TJSONFunc::GetInteger(Parse(c.json), "Port"), c.expected) << c.json;
}

// A value outside the range is neither wrapped nor clamped: 4294967296 would wrap to 0, yet the
// default -1 comes back. Both ends of the 32-bit range are still accepted. The lowest one is
// written as a subtraction because 2147483648 itself does not fit an int.
TEST(JSONFuncTest, GetIntegerOutside32BitsGivesTheDefault) {
  struct Case {
    const char* json;
    int32_t expected;
  } cases[] = {
      {R"({"N":9000000000})", -1},
      {R"({"N":"4294967296"})", -1},
      {R"({"N":-2147483649})", -1},
      {R"({"N":1e300})", -1},
      {R"({"N":"1e400"})", -1},
      {R"({"N":2147483647})", 2147483647},
      {R"({"N":-2147483648})", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(TJSONFunc::GetIntegerDef(Parse(c.json), "N", -1), c.expected) << c.json;
}

// The default is true here, so each false in the table must come from the value itself. A null
// counts like a missing name and gives the default.
TEST(JSONFuncTest, GetBooleanDefReadsWordsAndNumbers) {
  struct Case {
    const char* json;
    bool expected;
  } cases[] = {
      {R"({"K":"False"})", false}, {R"({"K":"TRUE"})", true}, {R"({"K":1})", true},   {R"({"K":"yes"})", true},
      {R"({"K":0})", false},       {R"({"K":"0"})", false},   {R"({"K":false})", false}, {R"({"K":null})", true},
      {R"({})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TJSONFunc::GetBooleanDef(Parse(c.json), "K", true),
              c.expected)
        << c.json;
  EXPECT_TRUE(TJSONFunc::GetBooleanDef(Json(), "K", true));  // no object at all
  EXPECT_FALSE(TJSONFunc::GetBoolean(Parse(R"({"K":"no"})"), "K"));
}

// Scalars give their JSON text, and null gives the word "null". Objects and arrays give the same
// empty text as a missing name, so a caller can't tell these cases apart by the result.
TEST(JSONFuncTest, ValueTexts) {
  Json obj = Parse(R"({"n":5,"f":2.25,"z":null,"o":{"a":1},"a":[1],"t":true,"s":"x","neg":-3})");
  EXPECT_EQ(TJSONFunc::GetString(obj, "n"), "5");
  EXPECT_EQ(TJSONFunc::GetString(obj, "f"), "2.25");
  EXPECT_EQ(TJSONFunc::GetString(obj, "z"), "null");
  EXPECT_EQ(TJSONFunc::GetString(obj, "o"), "");
  EXPECT_EQ(TJSONFunc::GetString(obj, "a"), "");
  EXPECT_EQ(TJSONFunc::GetString(obj, "t"), "true");
  EXPECT_EQ(TJSONFunc::GetString(obj, "s"), "x");
  EXPECT_EQ(TJSONFunc::GetString(obj, "neg"), "-3");
  EXPECT_EQ(TJSONFunc::GetString(obj, "missing"), "");
  EXPECT_EQ(TJSONFunc::GetString(obj, "N"), "");  // exact letter case
  EXPECT_EQ(TJSONFunc::GetValue(nullptr, "n"), nullptr);
}

TEST(JSONFuncTest, GetInt64AndFloat) {
  Json obj = Parse(R"({"a":"1.5","b":"9000000000","c":9000000000,"d":"x","e":"-12","f":"2.5"})");
  // Unlike GetInteger, which rounds fractions, GetInt64 takes the text "1.5" as no integer and
  // gives 0, not 1 or 2.
  EXPECT_EQ(TJSONFunc::GetInt64(obj, "a"), 0);
  // 9000000000 does not fit 32 bits, so this fails if the value passes through a narrower integer
  // on the way.
  EXPECT_EQ(TJSONFunc::GetInt64(obj, "b"), 9000000000LL);
  EXPECT_EQ(TJSONFunc::GetInt64(obj, "c"), 9000000000LL);
  EXPECT_EQ(TJSONFunc::GetInt64(obj, "d"), 0);
  EXPECT_EQ(TJSONFunc::GetInt64(obj, "e"), -12);
  EXPECT_EQ(TJSONFunc::GetInt64(obj, "missing"), 0);
  EXPECT_DOUBLE_EQ(TJSONFunc::GetFloat(obj, "f"), 2.5);
  EXPECT_DOUBLE_EQ(TJSONFunc::GetFloatDef(obj, "d", 7.5), 7.5);
  EXPECT_DOUBLE_EQ(TJSONFunc::GetFloatDef(obj, "missing", -1), -1);
}

TEST(JSONFuncTest, FirstOfTwoEqualNamesWinsAtEveryDepth) {
  Json obj = Parse(R"({"a":1,"b":{"x":"first","x":"second","y":{"z":1,"z":2}},"a":2,"B":3,"b":{"x":"late"}})");
  // The second "b" is dropped whole, so "late" leaves no trace and the first "b" keeps its place.
  // "B" stays because names differ by letter case.
  EXPECT_EQ(obj.dump(), R"({"a":1,"b":{"x":"first","y":{"z":1}},"B":3})");
  // A sibling object may reuse the names of an earlier one.
  Json arr = Parse(R"([{"k":1},{"k":2,"k":3}])");
  EXPECT_EQ(arr.dump(), R"([{"k":1},{"k":2}])");
}

TEST(JSONFuncTest, ParseNeverThrowsAndBoundsDepth) {
  for (const char* bad : {"", "{", "{\"a\":", "[1,]", "nul", "{\"a\":1}x", "\"\xff\""})
    EXPECT_FALSE(TJSONFunc::ParseJSONValue(bad).has_value()) << bad;
  EXPECT_TRUE(Parse("[1]").is_array());
  EXPECT_TRUE(Parse("true").is_boolean());
  EXPECT_EQ(TJSONFunc::GetString(Parse(R"({"n":"串口 ü"})"), "n"), "串口 ü");

  // Builds arrays nested exactly as deep as asked: depth 3 gives [[[]]]. The test tries the last
  // accepted depth, the first refused one, and one large enough to exhaust the stack of a parser
  // that recursed without a bound.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(TJSONFunc::ParseJSONValue(nested(TJSONFunc::kMaxDepth)).has_value());
  EXPECT_FALSE(TJSONFunc::ParseJSONValue(nested(TJSONFunc::kMaxDepth + 1)).has_value());
  EXPECT_FALSE(TJSONFunc::ParseJSONValue(nested(100000)).has_value());

  // ParseJSONObject adds a condition on the root: "[1]" is valid JSON but still refused, because
  // it is no object.
  EXPECT_TRUE(TJSONFunc::ParseJSONObject("{}").has_value());
  EXPECT_FALSE(TJSONFunc::ParseJSONObject("[1]").has_value());
}

// The reason must locate the error in the text: {"a":1} takes seven characters, so the stray x is
// at column 8. Ordinary failures, including excess depth, must leave too_many_values false.
TEST(JSONFuncTest, AFailedParseSaysWhatIsWrong) {
  const struct {
    std::string text;
    const char* reason_part;
  } cases[] = {
      {R"({"a":[1,2)", "unexpected end of input"},
      {R"({"a":1}x)", "line 1, column 8"},
      {R"({"n":1e400})", "number overflow parsing '1e400'"},
      {std::string(65, '[') + std::string(65, ']'), "nested deeper than 64 levels"},
      {"", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TJSONFunc::ParseFailure failure;
    EXPECT_FALSE(TJSONFunc::ParseJSONValue(c.text, &failure).has_value());
    EXPECT_NE(failure.reason.find(c.reason_part), std::string::npos) << failure.reason;
    EXPECT_EQ(failure.reason.find("json.exception"), std::string::npos) << "the library's tag stays out: " << failure.reason;
    EXPECT_FALSE(failure.too_many_values);
  }
}

// Containers count as values themselves: [0,0,0] makes 4, the array and its three elements. The
// repeated name row makes 5, the object, 1, the array, 2 and 3, so a limit of 4 stops it.
TEST(JSONFuncTest, AValueLimitCountsEveryValueAndSaysWhenItStoppedTheParse) {
  struct Case {
    std::string text;
    size_t limit;
    bool parsed, too_many;
  };
  const std::vector<Case> cases = {
      {"[0,0,0]", 4, true, false},
      {"[0,0,0]", 3, false, true},
      {R"({"a":[],"b":{"c":"d"}})", 4, true, false},  // names are no values
      {R"({"a":[],"b":{"c":"d"}})", 3, false, true},
      // The values of a repeated name are skipped, but still read: they count.
      {R"({"a":1,"a":[2,3]})", 4, false, true},
      {"[0,0,0", 100, false, false},  // not JSON: no limit was met
      {"[0,0,0", 2, false, true},     // the limit is met before the end is seen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " limit " + std::to_string(c.limit));
    TJSONFunc::ParseFailure failure;
    // Starts from the opposite of the expected answer, so a failed parse that leaves the flag
    // alone is noticed.
    failure.too_many_values = !c.too_many;
    EXPECT_EQ(TJSONFunc::ParseJSONValue(c.text, &failure, c.limit).has_value(), c.parsed);
    if (!c.parsed) {
      EXPECT_EQ(failure.too_many_values, c.too_many);
    }
    if (c.too_many) {
      EXPECT_EQ(failure.reason, "more than " + std::to_string(c.limit) + " JSON values");
    }
  }
}

// A new value is compared with the old one by text, without regard to case. Only a difference
// removes the pair and appends it at the end, so the steps below depend on the order left by the
// ones before.
TEST(JSONFuncTest, SetValueMovesAChangedPairToTheEndAndKeepsAnEqualOne) {
  Json obj = Parse(R"({"A":"1","Name":"abc","B":"2"})");
  TJSONFunc::SetString(obj, "Name", "ABC");  // equal without regard to case: unchanged
  EXPECT_EQ(obj.dump(), R"({"A":"1","Name":"abc","B":"2"})");
  TJSONFunc::SetString(obj, "Name", "x");
  EXPECT_EQ(obj.dump(), R"({"A":"1","B":"2","Name":"x"})");
  TJSONFunc::SetInteger(obj, "New", 5);
  EXPECT_EQ(obj.dump(), R"({"A":"1","B":"2","Name":"x","New":5})");
  TJSONFunc::SetString(obj, "New", "5");  // same text: the number stays
  EXPECT_TRUE(obj["New"].is_number());
  // The text "1" and true differ, so A leaves the front and lands behind New, before the two names
  // added next.
  TJSONFunc::SetBoolean(obj, "A", true);
  TJSONFunc::SetInt64(obj, "Big", 9000000000LL);
  TJSONFunc::SetFloat(obj, "F", 2.5);
  EXPECT_EQ(obj.dump(), R"({"B":"2","Name":"x","New":5,"A":true,"Big":9000000000,"F":2.5})");

  Json not_object = Json::array();
  TJSONFunc::SetString(not_object, "a", "b");  // no crash, nothing set
  EXPECT_EQ(not_object.dump(), "[]");
}

TEST(JSONFuncTest, ToJSONStringRoundTripsBackslashesAndQuotes) {
  Json obj = Json::object();
  TJSONFunc::SetString(obj, "Path", R"(C:\dir\"q")");
  const std::string text = TJSONFunc::ToJSONString(obj);
  // Each backslash is doubled and each quote gets one of its own, so the backslash and quote
  // before q become three backslashes and a quote.
  EXPECT_EQ(text, R"({"Path":"C:\\dir\\\"q\""})");
  auto back = TJSONFunc::ParseJSONObject(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(TJSONFunc::GetString(*back, "Path"), R"(C:\dir\"q")");
  // A text that is not valid UTF-8 is written with replacement characters, not thrown.
  EXPECT_NO_THROW(TJSONFunc::ToJSONString(Json("\xff")));
}

TEST(JSONFuncTest, AnObjectWithManyNamesParsesInLinearTime) {
  // 80,000 names, then each again with another value: the first ones stay.
  constexpr int kNames = 80000;
  std::string text = "[{";
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kNames; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(pass) + ",";
  // The final pair uses up the comma left by the loop. Its nested objects repeat the name k1,
  // which must not be taken for a duplicate of the outer k1. The enclosing array puts the large
  // object below the root.
  text += "\"last\":{\"k1\":[1,{\"k1\":2}]}}]";
  // The clock starts after the text is built, so only parsing and handing back the result are
  // measured.
  const auto started = std::chrono::steady_clock::now();
  const Json parsed = Parse(text);
  const auto took = std::chrono::steady_clock::now() - started;
  // Well within the bound; a scan per name takes many seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(took, std::chrono::seconds(12));
#else
  // Sanitizers slow the code down considerably, so builds with them get the wider bound above and
  // other builds this one.
  EXPECT_LT(took, std::chrono::seconds(3));
#endif
  const Json& object = parsed.at(0);
  ASSERT_EQ(object.size(), static_cast<size_t>(kNames) + 1);
  EXPECT_EQ(object.begin().key(), "k0");
  // The first pass wrote 0 and the second 1, so a 0 shows that the earlier value was kept.
  EXPECT_EQ(object["k79999"], 0);
  EXPECT_EQ(object["last"].dump(), R"({"k1":[1,{"k1":2}]})");
}


// Names of 16 bytes that all share one value of the standard library's string
// hash (its 64-bit multiply-and-shift hash with its fixed seed): the first eight
// bytes are counted up, the last eight are solved so that the hash state after
// them is the same for every name. Only those with 7-bit bytes are kept, so
// that each can be written as a JSON name (control characters escaped).
std::vector<std::string> NamesOfOneStdHash(size_t count) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  constexpr uint64_t kSeed = 0xc70f6907ULL;
  constexpr size_t kLength = 16;
  uint64_t inverse = kMul;  // Newton's iteration: kMul * inverse == 1 (mod 2^64)
  // An odd number is its own inverse in the lowest 3 bits, and each round doubles the correct
  // bits: 3, 6, 12, 24, 48, 96. Five rounds already cover 64 bits.
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
  const auto shift_mix = [](uint64_t v) { return v ^ (v >> 47); };  // its own inverse (47 >= 32)
  const auto mix = [&](uint64_t block) { return shift_mix(block * kMul) * kMul; };
  // Undoes mix by taking its steps backwards: inverse multiplication, the shift that is its own
  // inverse, then inverse multiplication again.
  const auto unmix = [&](uint64_t mixed) { return shift_mix(mixed * inverse) * inverse; };
  const uint64_t start = kSeed ^ (kLength * kMul);
  const uint64_t target = 0x0123456789abcdefULL;  // the state after both blocks
  std::vector<std::string> names;
  for (uint64_t first = 0x2020202020202020ULL; names.size() < count; ++first) {
    const uint64_t after_first = (start ^ mix(first)) * kMul;
    // The hash state after the second block is (after_first ^ mix(second)) * kMul. Setting that
    // equal to target and solving for second gives this line, so any first block has a matching
    // second one.
    const uint64_t second = unmix((target * inverse) ^ after_first);
    // The mask picks the top bit of each byte. The solved block behaves much like random bits, so
    // about one candidate in 256 has all eight clear, and the loop tries far more names than it
    // keeps.
    if ((first | second) & 0x8080808080808080ULL) continue;
    std::string name(kLength, '\0');
    // Copying the raw words keeps the machine's byte order, in which the hash loads its blocks
    // again.
    std::memcpy(name.data(), &first, 8);
    std::memcpy(name.data() + 8, &second, 8);
    names.push_back(std::move(name));
  }
  return names;
}

std::string ObjectOf(const std::vector<std::string>& names) {
  std::string text = "{";
  for (const auto& name : names) text += Json(name).dump() + ":0,";
  // Replaces the comma after the last pair with the closing brace. The list must hold at least one
  // name, or the opening brace would be overwritten.
  text.back() = '}';
  return text;
}

double ThreadCpuSeconds(const std::function<void()>& work) {
  // CPU time of this thread leaves out time spent waiting for other processes. The nanosecond
  // difference may be negative and still adds up: from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2.
  timespec start{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  work();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
}

TEST(JSONFuncTest, NamesOfOneHashValueCostNoMoreThanOtherNames) {
  constexpr size_t kNames = 20000;
  const std::vector<std::string> colliding = NamesOfOneStdHash(kNames);
  const std::hash<std::string> hash;
  // The collisions rest on one particular hash algorithm. Where the names do not collide, the
  // comparison would prove nothing, so the test is skipped.
  for (size_t i = 1; i < 100; ++i)
    if (hash(colliding[i]) != hash(colliding[0])) GTEST_SKIP() << "this standard library hashes strings otherwise";
  std::vector<std::string> random(kNames);
  // The fixed seed gives the same names in each run. They have the same 16-byte length as the
  // colliding ones and use the printable characters 0x20 to 0x7E.
  std::mt19937_64 generator(7);
  for (auto& name : random) {
    name.resize(16);
    for (char& c : name) c = static_cast<char>(0x20 + generator() % 0x5f);
  }
  const std::string colliding_text = ObjectOf(colliding), random_text = ObjectOf(random);
  std::optional<Json> colliding_parsed, random_parsed;
  double random_s = ThreadCpuSeconds([&] { random_parsed = TJSONFunc::ParseJSONValue(random_text); });
  const double colliding_s = ThreadCpuSeconds([&] { colliding_parsed = TJSONFunc::ParseJSONValue(colliding_text); });
  // Random names are timed before and after the colliding ones and the smaller time counts, so a
  // slow first run does not loosen the bound.
  random_s = std::min(random_s, ThreadCpuSeconds([&] { random_parsed = TJSONFunc::ParseJSONValue(random_text); }));
  ASSERT_TRUE(colliding_parsed && random_parsed);
  EXPECT_EQ(colliding_parsed->size(), kNames);
  EXPECT_EQ(random_parsed->size(), kNames);
  // A name index that lets one hash value hold every name scans them all for
  // each new one: dozens of times the cost of random names at this count.
  EXPECT_LT(colliding_s, 8 * random_s + 0.05) << "colliding " << colliding_s << " s, random " << random_s << " s";
}

}  // namespace
}  // namespace pv
