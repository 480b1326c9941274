// The wire format: checksum, frame builders, receiver rules and device records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CRCUtils.h"
#include "CmdTypesUtils.h"
#include "DeviceRecord.h"

namespace pv::scout {
namespace {

// Pins the wire format down byte by byte, without sockets. The builder tests compare finished
// 208-byte frames at fixed offsets: the command at 2, the device type at 5, data from 71 and the
// CRC at 205 and 206. The receiver tests go the other way: ReplyFrame makes a reply, a test alters
// it, and ParseDatagram yields one kind of reply or nothing. The record tests start from a filled
// struct and check the JSON and the decoded text made from it.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(CRC16, CatalogueValues) {
  const struct {
    // A std::string and not a char pointer, because the last input is one zero byte; its length
    // has to be given, or the literal would count as empty.
    std::string input;
    uint16_t crc;
  } cases[] = {{"123456789", 0xFEE8}, {"abc", 0xCADB}, {std::string("\0", 1), 0x0000}};
  for (const auto& c : cases) {
    const auto bytes = Bytes(c.input);
    EXPECT_EQ(CRC16(bytes.data(), bytes.size()), c.crc) << c.input;
  }
}

TEST(Frame, SearchFrameForType12) {
  const Frame frame = BuildSearchFrame(0x12);
  const uint8_t head[] = {0x7F, 0x10, 0x03, 0x00, 0xD0, 0x12, 0x06};
  EXPECT_EQ(0, std::memcmp(frame.data(), head, sizeof head));
  // A search carries no data: everything between the seven head bytes and the CRC is zero.
  for (size_t i = 7; i <= 204; ++i) ASSERT_EQ(frame[i], 0) << i;
  EXPECT_EQ(frame[205], 0xEE);
  EXPECT_EQ(frame[206], 0x63);
  EXPECT_EQ(frame[207], 0x0D);
}

TEST(Frame, CrcCoversWholeFrameWithCrcBytesZero) {
  Frame frame = BuildSetIPFrame(0x12, {1, 2, 3, 4, 5, 6}, {192, 168, 1, 10}, {255, 255, 255, 0}, {192, 168, 1, 1});
  // The high byte comes first: 0xEE at 205 and 0x63 at 206 would read as 0xEE63.
  const uint16_t sent = static_cast<uint16_t>(frame[205] << 8 | frame[206]);
  // The CRC was computed while its own two bytes were zero, so they must be zeroed again before it
  // is recomputed over all 208 bytes.
  frame[205] = frame[206] = 0;
  EXPECT_EQ(CRC16(frame.data(), frame.size()), sent);
}

TEST(Frame, SetIPFieldsAtTheirOffsets) {
  const Frame frame = BuildSetIPFrame(0x13, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, {192, 168, 1, 10},
                                      {255, 255, 255, 0}, {192, 168, 1, 1});
  EXPECT_EQ(frame[1], 0x10);
  EXPECT_EQ(frame[2], 0x05);
  EXPECT_EQ(frame[5], 0x13);
  const uint8_t expected[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 192, 168, 1, 10, 255, 255, 255, 0, 192, 168, 1, 1};
  // The fields follow each other without gaps: MAC at 71 to 76, address at 77, mask at 81, gateway
  // at 85.
  EXPECT_EQ(0, std::memcmp(frame.data() + 71, expected, sizeof expected));
  // The fields take 6 + 4 + 4 + 4 = 18 bytes, so the zeros start at 89.
  for (size_t i = 71 + sizeof expected; i <= 204; ++i) ASSERT_EQ(frame[i], 0) << i;
}

TEST(Frame, SetNameFieldsAtTheirOffsets) {
  Field21 name{}, serial{};
  // All 21 bytes are filled, so a field that is cut short or runs into its neighbour shows up.
  name.fill('N');
  serial.fill('S');
  const Frame frame = BuildSetNameFrame(0x12, {1, 2, 3, 4, 5, 6}, name, serial);
  EXPECT_EQ(frame[2], 0x07);
  const uint8_t mac[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, std::memcmp(frame.data() + 71, mac, 6));
  // The name starts right after the MAC, 71 + 6 = 77, and ends at 97; the serial number takes the
  // next 21 bytes, to 118.
  for (size_t i = 77; i <= 97; ++i) ASSERT_EQ(frame[i], 'N') << i;
  for (size_t i = 98; i <= 118; ++i) ASSERT_EQ(frame[i], 'S') << i;
  EXPECT_EQ(frame[119], 0);
}

TEST(Frame, RestoreRequest) {
  const RestRequest request = BuildRestoreRequest({0x00, 0x90, 0xE8, 0x12, 0x34, 0x56});
  // A restore request is not a command frame: three letters, then the six MAC bytes.
  const uint8_t expected[] = {'S', 'W', 'D', 0x00, 0x90, 0xE8, 0x12, 0x34, 0x56};
  EXPECT_EQ(0, std::memcmp(request.data(), expected, sizeof expected));
}

Frame ReplyFrame(uint8_t command, uint8_t headerType, uint8_t dataByte0) {
  Frame frame;
  InitCommandFrame(frame);
  frame[1] = 0x10;
  frame[2] = command;
  frame[5] = headerType;
  frame[71] = dataByte0;
  // Must come last, since the CRC covers the bytes set above.
  SetFrameCRC(frame);
  return frame;
}

// The expected index tells which reply came out: 0 restore, 1 search, 2 set-IP, 3 set-name.
TEST(Receiver, FrameCommandsAndSizes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    int expectedIndex;  // variant index, -1 for nothing
  };
  // A reply's command is the request's plus one: 0x03 is answered by 0x04, 0x05 by 0x06 and 0x07
  // by 0x08. The odd 0x05 below is therefore a request and must be ignored.
  const Frame search = ReplyFrame(0x04, 0x12, 0x12);
  const Frame setIP = ReplyFrame(0x06, 0x12, 0xA1);
  const Frame setName = ReplyFrame(0x08, 0x12, 0xA1);
  const Frame ownRequest = ReplyFrame(0x05, 0x12, 0xA1);
  Frame badCrc = search;
  // Altered after the CRC was set, so the stored value no longer matches.
  badCrc[205] ^= 0xFF;
  Frame otherPrefix = search;
  // The CRC goes stale here as well, but a wrong CRC is accepted, so the refusal can come from
  // byte 1 alone.
  otherPrefix[1] = 0x11;
  // One byte more and one byte less than a frame: the size must match exactly.
  std::vector<uint8_t> oversized(search.begin(), search.end());
  oversized.push_back(0);
  const std::vector<uint8_t> truncated(search.begin(), search.end() - 1);
  const Case cases[] = {
      {"search reply", {search.begin(), search.end()}, 1},
      {"set-IP reply", {setIP.begin(), setIP.end()}, 2},
      {"set-name reply", {setName.begin(), setName.end()}, 3},
      {"own set-IP request heard back", {ownRequest.begin(), ownRequest.end()}, -1},
      {"wrong CRC is still taken", {badCrc.begin(), badCrc.end()}, 1},
      {"byte 1 not 0x10", {otherPrefix.begin(), otherPrefix.end()}, -1},
      {"209 bytes", oversized, -1},
      {"207 bytes", truncated, -1},
      {"restore reply", Bytes("RSWDOK123456"), 0},
      {"restore reply lower case", Bytes("rswdok123456"), 0},
      {"restore reply mixed case", Bytes("RsWdOk123456"), 0},
      {"12 bytes, one letter differs", Bytes("RSWDOX123456"), -1},
      {"13 bytes with the tag", Bytes("RSWDOK1234567"), -1},
      {"empty", {}, -1},
  };
  for (const Case& c : cases) {
    const std::optional<Reply> reply = ParseDatagram(c.datagram);
    EXPECT_EQ(reply ? static_cast<int>(reply->index()) : -1, c.expectedIndex) << c.what;
  }
}

TEST(Receiver, SearchReplyDeviceTypeFallsBackToHeader) {
  // Byte 71 is the type in the data and byte 5 the one in the header. A zero in the data gives way
  // to the header's 0x12; a data value of 0x13 wins over it.
  const Frame zeroInData = ReplyFrame(0x04, 0x12, 0x00);
  EXPECT_EQ(std::get<TCustomData0x1004>(*ParseDatagram(zeroInData)).DeviceType, 0x12);
  const Frame ownType = ReplyFrame(0x04, 0x12, 0x13);
  EXPECT_EQ(std::get<TCustomData0x1004>(*ParseDatagram(ownType)).DeviceType, 0x13);
}

TEST(Receiver, SetReplyCarriesMacAndState) {
  Frame frame = ReplyFrame(0x08, 0, 0);
  // The six MAC bytes land at 71 to 76 and the state, 7, at 77.
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
  std::memcpy(frame.data() + 71, data, sizeof data);
  const auto reply = std::get<TCustomData0x1008>(*ParseDatagram(frame));
  EXPECT_EQ(0, std::memcmp(reply.PhysicalAddress, data, 6));
  EXPECT_EQ(reply.State, 7);
}

TCustomData0x1004 SampleRecord() {
  TCustomData0x1004 r{};
  r.DeviceType = 0x12;
  const uint8_t mac[] = {0x00, 0x90, 0xE8, 0x12, 0x34, 0xAB};
  std::memcpy(r.PhysicalAddress, mac, 6);
  const uint8_t ip[] = {192, 168, 1, 10}, mask[] = {255, 255, 255, 0}, gw[] = {192, 168, 1, 1};
  std::memcpy(r.IP, ip, 4);
  std::memcpy(r.SubnetMask, mask, 4);
  std::memcpy(r.Gateway, gw, 4);
  std::memcpy(r.DeviceName, "Dock5", 5);  // followed by 16 zero bytes
  // Two spaces, six characters and a tab; the blanks at both ends must be gone from the record's
  // text.
  std::memcpy(r.DeviceSerialNumber, "  SN-001\t", 9);
  return r;
}

TEST(DeviceRecord, KeysValuesAndOrder) {
  const Json record = MakeDeviceRecord(SampleRecord(), "UTF-8");
  // Comparing the whole dump fixes the order of the keys too. The type appears as two hex digits,
  // so 0x12 gives "12", and the MAC in upper case with dashes.
  EXPECT_EQ(record.dump(),
            R"({"DeviceType":"12","PhysicalAddress":"00-90-E8-12-34-AB","IP":"192.168.1.10",)"
            R"("SubnetMask":"255.255.255.0","Gateway":"192.168.1.1","DeviceName":"Dock5",)"
            R"("DeviceSerialNumber":"SN-001","Tag01":"Search"})");
}

// Either a zero MAC or a zero address is enough to make the record an empty object, even when the
// other fields are filled.
TEST(DeviceRecord, ZeroMacZeroIpAndTicksAreEmpty) {
  TCustomData0x1004 zeroMac = SampleRecord();
  std::memset(zeroMac.PhysicalAddress, 0, 6);
  TCustomData0x1004 zeroIP = SampleRecord();
  std::memset(zeroIP.IP, 0, 4);
  EXPECT_EQ(MakeDeviceRecord(zeroMac, "UTF-8").dump(), "{}");
  EXPECT_EQ(MakeDeviceRecord(zeroIP, "UTF-8").dump(), "{}");
  EXPECT_EQ(MakeDeviceRecord(TCustomData0x1004{}, "UTF-8").dump(), "{}");
}

TEST(DeviceRecord, NameCharsetConversion) {
  // Expected text for undecodable input: one U+FFFD, three bytes in UTF-8, per bad byte, so four
  // bad bytes give 12 bytes of text.
  const auto replaced = [](int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) text += "\xEF\xBF\xBD";
    return text;
  };
  const struct {
    const char* charset;
    std::vector<uint8_t> field;
    std::string utf8;
  } cases[] = {
      {"GBK", {0xC9, 0xE8, 0xB1, 0xB8, 0x31}, "设备1"},
      {"UTF-8", {0xE8, 0xAE, 0xBE, 0xE5, 0xA4, 0x87}, "设备"},
      {"UTF-8", {'A', 0xFF, 'B'}, "A\xEF\xBF\xBD" "B"},  // undecodable byte replaced
      {"ISO-8859-1", {'c', 0xE9}, "c\xC3\xA9"},
      {"UTF-8", {0, 0, 'x', 0}, "x"},
      // Sequences above U+10FFFF and 5-byte forms are undecodable: each byte is replaced.
      {"UTF-8", {'a', 0xF4, 0x90, 0x80, 0x80, 'b'}, "a" + replaced(4) + "b"},
      {"UTF-8", {0xF7, 0xBF, 0xBF, 0xBF}, replaced(4)},
      {"UTF-8", {0xF8, 0x88, 0x80, 0x80, 0x80}, replaced(5)},
      {"UTF-8", {0xF4, 0x8F, 0xBF, 0xBF}, "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself stays
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> field = c.field;
    // Padded to the 21 bytes of a real field, so each row also checks that trailing zeros are
    // dropped. The row with 'x' shows the same for leading ones.
    field.resize(21, 0);
    EXPECT_EQ(DeviceTextToUTF8(field, c.charset), c.utf8) << c.charset;
  }
  EXPECT_TRUE(IsKnownCharset("GBK"));
  EXPECT_FALSE(IsKnownCharset("NO-SUCH-CHARSET"));
}

}  // namespace
}  // namespace pv::scout
