/*
 * Converts between raw bytes and text: delimited lists of decimal or hex numbers, plain byte
 * strings, and UTF-16 little-endian to and from UTF-8; it also makes random GUID text. Reading a
 * list takes one path, where SplitTokens cuts the text and Strings2Bytes hands each token to a
 * converter, while Bytes2Strings is the matching path for writing. Malformed input raises no
 * error: a bad number becomes 0 and a broken character becomes U+FFFD. No state is kept between
 * calls.
 */
#include "pv/ByteFunc.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace pv {
namespace {

// Code 0 is left out, unlike in EndsToken. The unsigned cast keeps bytes from 128 up, such as
// parts of UTF-8 characters, from turning negative.
bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// A token ends at a character of code 32 or less (NUL included) or at the delimiter.
bool EndsToken(char c, char delimiter) { return static_cast<unsigned char>(c) <= 32 || c == delimiter; }

// The whole token must be a number from 0 to 255, or the result is 0: "255" gives 255, while
// "256", "12x" and an empty token give 0, so a caller cannot tell a bad token from a real zero.
uint8_t ByteOrZero(std::string_view digits, int base) {
  // Read as a 32-bit integer first, then tested for the byte range.
  int32_t value = 0;
  std::string_view text = digits;
  if (base == 10 && text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  if (base == 16 && !text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value >= 0 && value <= 255 ? static_cast<uint8_t>(value) : 0;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing it; a broken sequence gives U+FFFD and
// skips one byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  // min is the smallest code point that needs this many bytes; a smaller result is an overlong
  // form, such as C0 80 for 0, and is refused below.
  uint32_t cp = 0, min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Tested before the loop so that s[i + k] stays inside the view when the text ends in
  // mid-character.
  if (i + extra >= s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh and a
      // valid character starting there is not lost.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

}  // namespace

void TByteFunc::CopyBytes(std::span<const uint8_t> src, std::span<uint8_t> dst, bool count_by_src) {
  const size_t wanted = count_by_src ? src.size() : dst.size();
  // Limited by both spans, so neither is read or written past its end; memmove lets them overlap.
  const size_t count = std::min({wanted, src.size(), dst.size()});
  if (count) std::memmove(dst.data(), src.data(), count);
}

void TByteFunc::ConcatBytes(std::span<const uint8_t> a, std::span<const uint8_t> b, TBytes& dst) {
  TBytes joined;
  joined.reserve(a.size() + b.size());
  joined.insert(joined.end(), a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  dst = std::move(joined);  // `a` or `b` may be `dst` itself
}

TBytes TByteFunc::Bytes2TBytes(std::span<const uint8_t> bytes) { return TBytes(bytes.begin(), bytes.end()); }

bool TByteFunc::CopyWord(uint16_t src, std::span<uint8_t> dst) {
  if (dst.size() < 2) return false;
  // High byte first: 0x1234 is stored as 12 34, the opposite of the order the UTF-16 methods below
  // use.
  dst[0] = static_cast<uint8_t>(src >> 8);
  dst[1] = static_cast<uint8_t>(src & 0xFF);
  return true;
}

void TByteFunc::InitBytes(std::span<uint8_t> bytes) { std::fill(bytes.begin(), bytes.end(), uint8_t{0}); }

// Blanks separate tokens just as the delimiter does, and two delimiters in a row enclose an empty
// token: with ',' the text "a b,,c" gives a, b, an empty token and c.
std::vector<std::string> TByteFunc::SplitTokens(std::string_view text, char delimiter) {
  std::vector<std::string> tokens;
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  if (delimiter == '\0') {
    for (char c : text) tokens.emplace_back(1, c);
    return tokens;
  }
  size_t i = 0;
  const size_t n = text.size();
  auto skip_blanks = [&] {
    while (i < n && IsBlank(text[i])) ++i;
  };
  skip_blanks();
  while (i < n) {
    std::string token;
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          // A doubled quote inside quotes stands for one quote; a missing closing quote lets the
          // token run to the end of the text.
          if (i + 1 < n && text[i + 1] == '"') {
            token += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        token += text[i++];
      }
    } else {
      const size_t start = i;
      while (i < n && !EndsToken(text[i], delimiter)) ++i;
      token.assign(text.substr(start, i - start));
    }
    tokens.push_back(std::move(token));
    skip_blanks();
    if (i < n && text[i] == delimiter) {
      // A delimiter as the very last character has an empty token after it, so "a," gives two
      // tokens; the loop would otherwise end without it.
      if (i + 1 == n) tokens.emplace_back();
      ++i;
      skip_blanks();
    }
  }
  return tokens;
}

void TByteFunc::Strings2Bytes(std::string_view text, TBytes& bytes, const TString2Proc& proc, char delimiter) {
  const auto tokens = SplitTokens(text, delimiter);
  // A token that cannot be converted still keeps its place, so the result is as long as the token
  // list; without a converter it stays all zeros.
  bytes.assign(tokens.size(), 0);
  if (!proc) return;
  for (size_t i = 0; i < tokens.size(); ++i) bytes[i] = proc(tokens[i]);
}

void TByteFunc::OrdStr2Bytes(std::string_view text, TBytes& bytes, char delimiter) {
  Strings2Bytes(text, bytes, [](std::string_view token) { return ByteOrZero(token, 10); }, delimiter);
}

void TByteFunc::HexStr2Bytes(std::string_view text, TBytes& bytes, char delimiter) {
  Strings2Bytes(
      text, bytes,
      [](std::string_view token) {
        if (!token.empty() && token.front() == '$') token.remove_prefix(1);
        return ByteOrZero(token, 16);
      },
      delimiter);
}

std::string TByteFunc::Bytes2Strings(std::span<const uint8_t> bytes, const TByte2Proc& proc, char delimiter) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i && delimiter != '\0') text += delimiter;
    if (proc) text += proc(bytes[i]);
  }
  return text;
}

std::string TByteFunc::Bytes2HexStr(std::span<const uint8_t> bytes, char delimiter) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return Bytes2Strings(
      bytes, [](uint8_t b) { return std::string{kDigits[b >> 4], kDigits[b & 0xF]}; }, delimiter);
}

std::string TByteFunc::Bytes2OrdStr(std::span<const uint8_t> bytes, char delimiter) {
  return Bytes2Strings(bytes, [](uint8_t b) { return std::to_string(b); }, delimiter);
}

std::string TByteFunc::StringOf(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TBytes TByteFunc::BytesOf(std::string_view text) { return TBytes(text.begin(), text.end()); }

std::string TByteFunc::UnicodeStringOf(std::span<const uint8_t> bytes) {
  std::string out;
  const size_t units = bytes.size() / 2;  // an odd last byte is no code unit
  auto unit = [&](size_t k) { return static_cast<uint32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
  for (size_t k = 0; k < units; ++k) {
    uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    AppendUtf8(out, u);
  }
  return out;
}

TBytes TByteFunc::UnicodeBytesOf(std::string_view utf8) {
  TBytes out;
  auto put = [&](uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    const uint32_t cp = NextCodePoint(utf8, i);
    // NextCodePoint never returns a surrogate, so the single-unit branch cannot write half a pair.
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string TGUIDFunc::GetGUID(int part) {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    // EINTR and the like: ask again, as the system's GUID maker would be asked again.
  }
  // This byte and b[8] supply the first digits of the third and fourth groups: a 4, and one of 8,
  // 9, A or B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = TByteFunc::Bytes2HexStr(b, '\0');
  const std::string groups[5] = {hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                                 hex.substr(20, 12)};
  // Parts count from 1; a number outside 1 to 5 gives the whole GUID.
  if (part >= 1 && part <= 5) return groups[part - 1];
  return groups[0] + "-" + groups[1] + "-" + groups[2] + "-" + groups[3] + "-" + groups[4];
}

}  // namespace pv
