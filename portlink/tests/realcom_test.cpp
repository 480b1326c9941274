/*
 * Checks the codec that carries serial-port settings and line states inside a data stream, where
 * 0x7F starts a two-byte command and a literal 0x7F is sent doubled. The static builders turn
 * settings into such pairs, and the report functions map a device's codes back to values. Escape
 * and Decode handle a whole buffer at once. SplitEscapeRepair keeps state between reads, so its
 * tests feed one object several chunks in order.
 */
#include "pv/RealCom.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using B = RealComBytes;
using namespace realcom;

TEST(RealComCodes, SetQueryAndDeviceCodeSetsHaveExactSizes) {
  int set = 0, query = 0, device = 0;
  for (int c = 0; c < 256; ++c) {
    set += IsSetCode(uint8_t(c));
    query += IsQueryCode(uint8_t(c));
    device += IsDeviceCode(uint8_t(c));
  }
  EXPECT_EQ(set, 36);
  EXPECT_EQ(query, 2);
  EXPECT_EQ(device, 68);
  // A code outside the set gives an empty request, not an escape followed by an unusable byte.
  for (int c = 0; c < 256; ++c) {
    const B req = TRealComObj::SetRequest(uint8_t(c));
    EXPECT_EQ(req, IsSetCode(uint8_t(c)) ? B({0x7F, uint8_t(c)}) : B{}) << c;
  }
  EXPECT_EQ(TRealComObj::GetRequest(0x01), B({0x7F, 0x01}));
  EXPECT_EQ(TRealComObj::GetRequest(0x02), B{});
  EXPECT_EQ(TRealComObj::GetAll(), B({0x7F, 0x00}));
}

// Parity names match in any case ("Odd", "MARK"), and a byte size may carry one leading
// underscore. For RTS, DTR and break, the "on" code is the "off" code plus one, such as 0xA0 and
// 0xA1.
TEST(RealComBuilders, TextAndValueBuilders) {
  struct Case {
    B got;
    B want;
  } cases[] = {
      {TRealComObj::SetParity("even"), {0x7F, 0x94}},   {TRealComObj::SetParity("none"), {0x7F, 0x98}},
      {TRealComObj::SetParity("Odd"), {0x7F, 0x95}},    {TRealComObj::SetParity("MARK"), {0x7F, 0x97}},
      {TRealComObj::SetParity("space"), {0x7F, 0x96}},  {TRealComObj::SetByteSize("8"), {0x7F, 0x93}},
      {TRealComObj::SetByteSize("_8"), {0x7F, 0x93}},   {TRealComObj::SetByteSize("_5"), {0x7F, 0x90}},
      {TRealComObj::SetStopBits("_1"), {0x7F, 0x99}},   {TRealComObj::SetStopBits("_1_5"), {0x7F, 0x9A}},
      {TRealComObj::SetStopBits("_2"), {0x7F, 0x9B}},   {TRealComObj::SetBaudRate(300), {0x7F, 0xB0}},
      {TRealComObj::SetBaudRate(9600), {0x7F, 0xB5}},   {TRealComObj::SetBaudRate(115200), {0x7F, 0xB9}},
      {TRealComObj::SetRTS(true), {0x7F, 0xA1}},        {TRealComObj::SetRTS(false), {0x7F, 0xA0}},
      {TRealComObj::SetDTR(true), {0x7F, 0xA5}},        {TRealComObj::SetDTR(false), {0x7F, 0xA4}},
      {TRealComObj::SetBreak(true), {0x7F, 0xAD}},      {TRealComObj::SetBreak(false), {0x7F, 0xAC}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RealComBuilders, ValuesOutsideTheTableFailWithTheirText) {
  // A builder that fails to throw yields "no failure", which then mismatches the expected text.
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const RealComError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(message([] { TRealComObj::SetBaudRate(230400); }), "不是标准的波特率");
  EXPECT_EQ(message([] { TRealComObj::SetParity("Odd1"); }), "不是有效的校验位");
  EXPECT_EQ(message([] { TRealComObj::SetStopBits("1"); }), "不是有效的停止位");
  EXPECT_EQ(message([] { TRealComObj::SetByteSize("9"); }), "不是有效的数据位");
  EXPECT_EQ(message([] { TRealComObj::SetByteSize("__8"); }), "不是有效的数据位");
}

TEST(RealComReports, ReportsAreSetCodesLessOffset) {
  // The set code for 9600 is 0xB5 and its report is 0x35; 115200 ends the range at 0x39, so 0x3A
  // below has no rate.
  for (size_t i = 0; i < std::size(kBaudRates); ++i) {
    const uint8_t set = *BaudRateCode(kBaudRates[i]);
    EXPECT_EQ(BaudRateOfReport(set - kReportOffset), kBaudRates[i]);
  }
  EXPECT_EQ(DataBitsOfReport(0x13), 8);
  EXPECT_EQ(ParityOfReport(0x18), Parity::None);
  EXPECT_EQ(ParityOfReport(ParityCode(Parity::Odd) - kReportOffset), Parity::Odd);
  EXPECT_EQ(StopBitsOfReport(0x1A), StopBits::OneHalf);
  EXPECT_FALSE(BaudRateOfReport(0x3A));
  ASSERT_TRUE(LineOfReport(0x23));
  EXPECT_EQ(LineOfReport(0x23)->line, Line::CTS);
  EXPECT_TRUE(LineOfReport(0x23)->on);
  EXPECT_EQ(LineOfReport(0x2C)->line, Line::Break);
  EXPECT_FALSE(LineOfReport(0x2C)->on);
  // These would be RTS off (0xA0) and DTR off (0xA4) less the offset; neither counts as a line
  // report.
  EXPECT_FALSE(LineOfReport(0x20));
  EXPECT_FALSE(LineOfReport(0x24));
}

TEST(RealComTests, EscapeRunAndFirstByte) {
  // Only an odd run of trailing 0x7F leaves an escape open, since pairs are literal bytes.
  EXPECT_TRUE(TRealComObj::LastByteIsEscape(B{0x01, 0x7F}));
  EXPECT_TRUE(TRealComObj::LastByteIsEscape(B{0x7F, 0x7F, 0x7F}));
  EXPECT_FALSE(TRealComObj::LastByteIsEscape(B{0x7F, 0x7F}));
  EXPECT_FALSE(TRealComObj::LastByteIsEscape(B{}));
  for (uint8_t c : {0x1B, 0x2D, 0x39, 0x5F}) EXPECT_TRUE(TRealComObj::FirstByteIsPUTs(B{c, 0})) << int(c);
  // Each of the first four bytes follows one accepted above, fixing where the accepted ranges
  // stop.
  for (uint8_t c : {0x1C, 0x2E, 0x3A, 0x60, 0x7F}) EXPECT_FALSE(TRealComObj::FirstByteIsPUTs(B{c})) << int(c);
  EXPECT_FALSE(TRealComObj::FirstByteIsPUTs(B{}));
  EXPECT_TRUE(TRealComObj::FirstByteIsEscape(B{0x7F}));
  EXPECT_FALSE(TRealComObj::FirstByteIsEscape(B{}));
}

TEST(RealComCodec, EscapeAndDecode) {
  EXPECT_EQ(Escape(B{0x41, 0x7F, 0x42}), B({0x41, 0x7F, 0x7F, 0x42}));
  // Pairs are taken left to right, so 7F 7F 23 is a literal 0x7F and then plain 0x23, not a
  // command. An escape before a code the device does not send (0x90), or at the very end, stays in
  // the data.
  struct Case {
    B in, data, commands;
  } cases[] = {
      {{0x41, 0x7F, 0x7F, 0x42}, {0x41, 0x7F, 0x42}, {}},
      {{0x41, 0x7F, 0x23, 0x42}, {0x41, 0x42}, {0x23}},
      {{0x41, 0x7F, 0x90}, {0x41, 0x7F, 0x90}, {}},
      {{0x41, 0x7F}, {0x41, 0x7F}, {}},
      {{0x7F, 0x30, 0x7F, 0x7F, 0x7F, 0x5F}, {0x7F}, {0x30, 0x5F}},
      {{0x7F, 0x7F, 0x23}, {0x7F, 0x23}, {}},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.in);
    EXPECT_EQ(d.data, c.data);
    EXPECT_EQ(B(d.commands.begin(), d.commands.end()), c.commands);
  }
}

TEST(RealComCodec, DecodeFromHostTakesSetAndQueryCodes) {
  // The second 0x7F in the data belongs to 7F 23: a device code is no command in this direction,
  // so both bytes stay.
  const Decoded d = DecodeFromHost(B{0x41, 0x7F, 0xB5, 0x7F, 0x7F, 0x7F, 0x00, 0x7F, 0x23, 0x42});
  EXPECT_EQ(d.data, B({0x41, 0x7F, 0x7F, 0x23, 0x42}));
  EXPECT_EQ(B(d.commands.begin(), d.commands.end()), B({0xB5, 0x00}));
}

TEST(RealComCodec, DecodeInvertsEscapeForAnyBytes) {
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    // Sizes run from 0 to 36, so empty input is covered; the fixed seed makes a failure
    // repeatable.
    B data(round % 37);
    for (auto& b : data) {
      seed = seed * 1103515245 + 12345;
      b = (seed >> 16) % 3 == 0 ? 0x7F : uint8_t(seed >> 8);
    }
    const Decoded d = Decode(Escape(data));
    EXPECT_EQ(d.data, data);
    EXPECT_TRUE(d.commands.empty());
  }
}

// A trailing open escape is held back from its chunk. The next read gets it back in front when it
// starts with 0x22 or 0x7F, but loses it before 0x61 or 0x95. It is put back before the end is
// examined: a held 7F plus a lone 7F makes a full pair, and nothing stays held.
TEST(RealComSplitEscape, RepairAcrossReads) {
  struct Case {
    std::vector<B> reads;
    std::vector<B> delivered;
    uint8_t flag_after;
  } cases[] = {
      {{{0x41, 0x42, 0x7F}, {0x7F, 0x43}}, {{0x41, 0x42}, {0x7F, 0x7F, 0x43}}, 0},
      {{{0x41, 0x7F}, {0x22, 0x44}}, {{0x41}, {0x7F, 0x22, 0x44}}, 0},
      {{{0x41, 0x7F}, {0x61, 0x62}}, {{0x41}, {0x61, 0x62}}, 0},
      {{{0x41, 0x7F}, {0x95}}, {{0x41}, {0x95}}, 0},
      {{{0x41, 0x7F, 0x7F}}, {{0x41, 0x7F, 0x7F}}, 0},
      {{{0x41, 0x7F, 0x7F, 0x7F}}, {{0x41, 0x7F, 0x7F}}, 0x7F},
      {{{0x7F}}, {{}}, 0x7F},
      {{{0x7F}, {0x7F}}, {{}, {0x7F, 0x7F}}, 0},  // the held escape pairs with the next 7F
  };
  for (const auto& c : cases) {
    SplitEscapeRepair repair;
    // Reads and deliveries pair up by index, so a read that delivers nothing still needs an empty
    // entry.
    for (size_t i = 0; i < c.reads.size(); ++i) {
      B chunk = c.reads[i];
      repair.Apply(chunk);
      EXPECT_EQ(chunk, c.delivered[i]) << "read " << i;
    }
    EXPECT_EQ(repair.Flag(), c.flag_after);
  }
  SplitEscapeRepair repair;
  B chunk{0x41, 0x7F};
  repair.Apply(chunk);
  // Reset forgets the held escape, so the next chunk passes through unchanged.
  repair.Reset();
  chunk = {0x23};
  repair.Apply(chunk);
  EXPECT_EQ(chunk, B{0x23});
}

}  // namespace
}  // namespace pv
