/*
 * Checks conversions between byte arrays and delimited text, bounded copies, text encodings and
 * GUID texts against fixed results. Byte results are largely compared through Hex, which itself
 * uses Bytes2HexStr, so a change there can make tests of other functions fail as well. The parser
 * tests run rows of a table independently, while the copy test reuses its arrays from one step to
 * the next and depends on their order.
 */
#include "pv/ByteFunc.h"

#include <gtest/gtest.h>

#include <set>

namespace pv {
namespace {

std::string Hex(const TBytes& bytes) { return TByteFunc::Bytes2HexStr(bytes, ' '); }

// A token that is no integer from 0 to 255 becomes a zero byte and still keeps its place. The
// value is not cut to its low byte: 65537 would then give 01, but the row expects 00.
TEST(ByteFuncTest, OrdStr2BytesReadsDecimalTokens) {
  struct Case {
    const char* text;
    char delimiter;
    const char* expected;
  } cases[] = {
      {"192.168.1.10", '.', "C0 A8 01 0A"},
      {"256.1.-1.65537", '.', "00 01 00 00"},
      {"a.b", '.', "00 00"},
      {"", '.', ""},
      {"10.0.0.", '.', "0A 00 00 00"},  // a trailing delimiter gives a last empty token
      {"1..2", '.', "01 00 02"},
      {"1 2", '.', "01 02"},
      {"  7 . 8  ", '.', "07 08"},
      {"\"1\"\"2\".3", '.', "00 03"},  // a quoted token with a doubled quote: 1"2
      {"99999999999.1", '.', "00 01"},  // beyond 32 bits reads as no integer
      {"12", '\0', "01 02"},            // every character a token
  };
  for (const auto& c : cases) {
    // The leftover 0xEE must disappear even for the empty text, which shows that the output is
    // replaced and not appended to.
    TBytes bytes{0xEE};
    TByteFunc::OrdStr2Bytes(c.text, bytes, c.delimiter);
    EXPECT_EQ(Hex(bytes), c.expected) << c.text;
  }
}

// The same rule holds in hex: 1FF exceeds one byte and gives 00, not FF. A $ prefix is accepted,
// 0x is not.
TEST(ByteFuncTest, HexStr2BytesReadsHexTokens) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"00-90-e8-12-34-56", "00 90 E8 12 34 56"}, {"$1F", "1F"}, {"1FF", "00"}, {"0x1F", "00"},
      {"$", "00"}, {"zz-0A", "00 0A"},
  };
  for (const auto& c : cases) {
    TBytes bytes;
    TByteFunc::HexStr2Bytes(c.text, bytes, '-');
    EXPECT_EQ(Hex(bytes), c.expected) << c.text;
  }
}

TEST(ByteFuncTest, SplitKeepsQuotedTokensWhole) {
  EXPECT_EQ(TByteFunc::SplitTokens(R"("a b",c)", ','), (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(TByteFunc::SplitTokens(R"("unclosed)", ','), (std::vector<std::string>{"unclosed"}));
  // The explicit length 6 keeps the embedded NUL in the view. Splitting ends at that NUL, so the
  // token 3 behind it is not returned.
  EXPECT_EQ(TByteFunc::SplitTokens(std::string_view("1.2\0.3", 6), '.'), (std::vector<std::string>{"1", "2"}));
  TBytes bytes{1, 2, 3};
  TByteFunc::Strings2Bytes("a.b", bytes, nullptr, '.');  // no converter: the resize's zeros
  EXPECT_EQ(Hex(bytes), "00 00");
}

TEST(ByteFuncTest, BytesToTexts) {
  const TBytes bytes{0x00, 0x90, 0xE8};
  EXPECT_EQ(TByteFunc::Bytes2HexStr(bytes, '-'), "00-90-E8");
  EXPECT_EQ(TByteFunc::Bytes2HexStr(bytes, '\0'), "0090E8");
  EXPECT_EQ(TByteFunc::Bytes2HexStr(TBytes{}, '-'), "");
  EXPECT_EQ(TByteFunc::Bytes2OrdStr(TBytes{0xC0, 0xA8, 0x01, 0x0A}, '.'), "192.168.1.10");
  EXPECT_EQ(TByteFunc::Bytes2Strings(bytes, [](uint8_t b) { return b ? "x" : "o"; }, ','), "o,x,x");
}

TEST(ByteFuncTest, CopiesStayInsideBothArrays) {
  TBytes src(30);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
  TBytes buffer(25, 0xAA);
  // The field covers 21 of the 25 buffer bytes and the source has 30, so the copy must stop at
  // index 20.
  std::span<uint8_t> field(buffer.data(), 21);
  TByteFunc::CopyBytes(src, field, true);
  EXPECT_EQ(buffer[20], 21);
  EXPECT_EQ(buffer[21], 0xAA);  // nothing past the field

  TBytes small{9, 9, 9, 9};
  TByteFunc::CopyBytes(TBytes{1, 2}, small, false);  // as many as dst holds, but src has two
  EXPECT_EQ(Hex(small), "01 02 09 09");

  TBytes word{0, 0, 7};
  EXPECT_TRUE(TByteFunc::CopyWord(0x1005, word));
  EXPECT_EQ(Hex(word), "10 05 07");
  TBytes one{7};
  EXPECT_FALSE(TByteFunc::CopyWord(0x1005, one));
  EXPECT_EQ(Hex(one), "07");

  TBytes joined{1};
  // The destination is also the second source, so its old content must survive until it has been
  // appended.
  TByteFunc::ConcatBytes(joined, TBytes{2, 3}, joined);
  EXPECT_EQ(Hex(joined), "01 02 03");
  TByteFunc::InitBytes(joined);
  EXPECT_EQ(Hex(joined), "00 00 00");
  EXPECT_EQ(TByteFunc::Bytes2TBytes(std::span<const uint8_t>(src.data(), 2)), (TBytes{1, 2}));
}

TEST(ByteFuncTest, TextEncodings) {
  EXPECT_EQ(TByteFunc::StringOf(TByteFunc::BytesOf("Äb")), "Äb");
  // UTF-16 in little-endian order: U+4E32 becomes 32 4E, and U+1F600 becomes the surrogate pair
  // D83D DE00, written 3D D8 00 DE.
  const TBytes utf16 = TByteFunc::UnicodeBytesOf("A串😀");
  EXPECT_EQ(Hex(utf16), "41 00 32 4E 3D D8 00 DE");
  EXPECT_EQ(TByteFunc::UnicodeStringOf(utf16), "A串😀");
  EXPECT_EQ(TByteFunc::UnicodeStringOf(TBytes{0x00, 0xD8, 0x41}), "\xEF\xBF\xBD");  // lone surrogate, odd byte
  EXPECT_EQ(Hex(TByteFunc::UnicodeBytesOf("\xC3")), "FD FF");                       // cut sequence
}

TEST(ByteFuncTest, GUIDTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string guid = TGUIDFunc::GetGUID(0);
    ASSERT_EQ(guid.size(), 36u);
    for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ(guid[pos], '-');
    for (char c : guid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << guid;
    // The insert reports false for a text already in the set, so this checks that 1000 GUIDs
    // differ.
    EXPECT_TRUE(seen.insert(guid).second);
  }
  struct Case {
    int part;
    size_t length;
  } cases[] = {{1, 8}, {2, 4}, {3, 4}, {4, 4}, {5, 12}, {6, 36}, {-1, 36}};
  // Parts 1 to 5 are the groups between the hyphens. Numbers outside that range give the whole
  // text: 8+4+4+4+12 digits and 4 hyphens make 36.
  for (const auto& c : cases) EXPECT_EQ(TGUIDFunc::GetGUID(c.part).size(), c.length) << c.part;
  EXPECT_EQ(TGUIDFunc::GetGUIDFirstPart().size(), 8u);
  EXPECT_EQ(TGUIDFunc::GetGUIDLastPart().size(), 12u);
}

}  // namespace
}  // namespace pv
