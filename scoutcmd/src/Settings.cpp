/*
 * Finds the settings file and reads single Boolean values from it. Each read opens the file again
 * and scans from the top until the first matching key decides, so nothing is cached and an edit
 * counts from the next read. Section names, keys and values are compared without regard to case or
 * surrounding blanks.
 */
#include "Settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

#include "pv/Base.h"

namespace pv::scout {
namespace {

std::string Trim(const std::string& text) {
  auto blank = [](unsigned char c) { return std::isspace(c); };
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  // For an all-blank text, first is the end and last the beginning; the test keeps that reversed
  // range from building a string.
  return first < last ? std::string(first, last) : std::string();
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string SettingsFilePath() {
  const std::string name = GetDLLName();
  const std::string file = name.substr(0, name.find('.')) + ".ini";
  const std::string inData = GetDataPath() + file;
  if (std::ifstream(inData).good()) return inData;
  return GetDLLPath() + file;
}

bool ReadIniBool(const std::string& path, const std::string& section, const std::string& key, bool def) {
  std::ifstream file(path);
  if (!file) return def;
  const std::string wantedSection = Lower(section);
  const std::string wantedKey = Lower(key);
  bool inSection = false;
  std::string line;
  while (std::getline(file, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      inSection = close != std::string::npos && Lower(Trim(line.substr(1, close - 1))) == wantedSection;
      continue;
    }
    const size_t equals = line.find('=');
    if (!inSection || equals == std::string::npos || Lower(Trim(line.substr(0, equals))) != wantedKey) continue;
    const std::string value = Lower(Trim(line.substr(equals + 1)));
    if (value == "true" || value == "yes" || value == "on") return true;
    if (value == "false" || value == "no" || value == "off") return false;
    long number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The whole value must be one integer: "2" gives true, "0" gives false, and "1 ; note" ends in
    // def because text is left over.
    if (ec == std::errc() && end == value.data() + value.size()) return number != 0;
    return def;
  }
  return def;
}

}  // namespace pv::scout
