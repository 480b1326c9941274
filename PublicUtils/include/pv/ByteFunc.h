// Byte arrays and their decimal and hex texts (IP and MAC addresses, data traces),
// and the GUID texts that name bridges, devices and log records.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

using TBytes = std::vector<uint8_t>;

class TByteFunc {
 public:
  using TString2Proc = std::function<uint8_t(std::string_view token)>;
  using TByte2Proc = std::function<std::string(uint8_t value)>;

  // Copies from the start of `src` to the start of `dst`: as many bytes as `src`
  // holds (count_by_src) or as `dst` holds, never more than the shorter holds.
  static void CopyBytes(std::span<const uint8_t> src, std::span<uint8_t> dst, bool count_by_src);
  static void ConcatBytes(std::span<const uint8_t> a, std::span<const uint8_t> b, TBytes& dst);
  static TBytes Bytes2TBytes(std::span<const uint8_t> bytes);
  // Big-endian into the first two bytes of `dst`; a shorter `dst` is left as it is
  // and false returned.
  static bool CopyWord(uint16_t src, std::span<uint8_t> dst);
  static void InitBytes(std::span<uint8_t> bytes);

  // Splits `text` into tokens (quoted tokens, blanks and the delimiter separate;
  // a delimiter of '\0' makes every character a token) and gives one byte per token.
  static void Strings2Bytes(std::string_view text, TBytes& bytes, const TString2Proc& proc, char delimiter);
  static std::vector<std::string> SplitTokens(std::string_view text, char delimiter);
  // Decimal tokens; a token outside 0..255 or no integer gives 0.
  static void OrdStr2Bytes(std::string_view text, TBytes& bytes, char delimiter);
  // Hex tokens with or without a leading '$'; outside 0..255 or no hex number gives 0.
  static void HexStr2Bytes(std::string_view text, TBytes& bytes, char delimiter);
  // The texts of the bytes joined with `delimiter` ('\0': no separator).
  static std::string Bytes2Strings(std::span<const uint8_t> bytes, const TByte2Proc& proc, char delimiter);
  static std::string Bytes2HexStr(std::span<const uint8_t> bytes, char delimiter);
  static std::string Bytes2OrdStr(std::span<const uint8_t> bytes, char delimiter);

  // The system's code page is UTF-8: these copy the bytes unchanged.
  static std::string StringOf(std::span<const uint8_t> bytes);
  static TBytes BytesOf(std::string_view text);
  // UTF-16 little-endian bytes to UTF-8 text and back; broken sequences become U+FFFD.
  static std::string UnicodeStringOf(std::span<const uint8_t> bytes);
  static TBytes UnicodeBytesOf(std::string_view utf8);
};

class TGUIDFunc {
 public:
  // A new random GUID as 36 upper-case characters in groups 8-4-4-4-12 without
  // braces; `part` 1 to 5 gives only that group, any other value the whole text.
  static std::string GetGUID(int part = 0);
  static std::string GetGUIDFirstPart() { return GetGUID(1); }
  static std::string GetGUIDLastPart() { return GetGUID(5); }
};

}  // namespace pv
