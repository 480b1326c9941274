/*
 * Turns texts into booleans and integers, for callers that need a value and for callers with a
 * fallback. Two parsers judge the text and report success; the public functions wrap them and
 * either throw or return the given default on failure. A text must be a number or word as a whole,
 * apart from blanks around it.
 */
#include "Convert.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include "pv/TextFunc.h"

namespace pv::portlink {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// from_chars takes no leading plus and stops at the first foreign character, so the plus is
// dropped and the end compared: "+42" gives 42, while "12x" and a number too large for Int fail.
template <typename Int>
bool ParseInt(std::string_view text, Int& out) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool ParseBool(const std::string& text, bool& out) {
  const std::string_view t = Trim(text);
  if (EqualsNoCase(t, "true")) return out = true, true;
  if (EqualsNoCase(t, "false")) return out = false, true;
  // strtod would let an empty text pass as 0, since it ends where it began.
  if (t.empty()) return false;
  char* end = nullptr;
  const std::string copy(t);
  const double number = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  out = number != 0;
  return true;
}

}  // namespace

bool StrToBool(const std::string& text) {
  bool value;
  if (!ParseBool(text, value)) throw std::invalid_argument("'" + text + "' is not a valid boolean value");
  return value;
}

bool StrToBoolDef(const std::string& text, bool def) {
  bool value;
  return ParseBool(text, value) ? value : def;
}

int StrToInt(const std::string& text) {
  int value;
  if (!ParseInt(text, value)) throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return value;
}

int StrToIntDef(const std::string& text, int def) {
  int value;
  return ParseInt(text, value) ? value : def;
}

long long StrToInt64Def(const std::string& text, long long def) {
  long long value;
  return ParseInt(text, value) ? value : def;
}

}  // namespace pv::portlink
