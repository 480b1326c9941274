/*
 * Finds the text for a key in the current language and falls back to a built-in text. The settings
 * file holds a language index, which selects a folder with a text file per module; loading that
 * file replaces the table of translations, while registered built-in texts live in a second table.
 * Both tables share one reader-writer lock, and lookups return copies, so a result outlives a
 * later reload. Changing the index only rewrites the settings file: the texts in use stay until
 * the language is loaded again.
 */
#include "pv/Translate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "pv/Base.h"
#include "pv/OwnFiles.h"
#include "pv/TextFunc.h"

namespace pv {
namespace {

constexpr std::string_view kBuiltInCopyright = "Copyright (C) Portvane developers. All rights reserved.";

struct Tables {
  // Guards both maps: lookups hold it shared, changes hold it exclusively.
  std::shared_mutex mutex;
  std::map<std::string, std::string, std::less<>> texts;  // loaded from the language file
  // Registered ids; every module has the copyright line.
  std::map<std::string, std::string, std::less<>> built_in{
      {std::string(TTranslate::kCopyrightKey), std::string(kBuiltInCopyright)}};
};

Tables& State() {
  static Tables tables;  // first use from any static initialiser finds it made
  return tables;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Lines(std::istream& in) {
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  // A UTF-8 byte order mark would otherwise become part of the first line, and its section header
  // or key would not match.
  if (!lines.empty() && lines.front().starts_with("\xEF\xBB\xBF")) lines.front().erase(0, 3);
  return lines;
}

std::vector<std::string> ReadLines(const std::string& file, bool& ok) {
  std::ifstream in(file, std::ios::binary);
  ok = static_cast<bool>(in);
  return Lines(in);
}

std::string SettingsPath() { return GetDataPath() + std::string(TTranslate::kSettingsFile); }

// The settings file, which is rewritten with what it held: one in its own place
// only, so that a link planted in the data folder copies nothing into it.
std::vector<std::string> ReadSettingsLines() {
  const int fd = OpenOwnFile(SettingsPath(), O_RDONLY);
  std::string text;
  char buffer[4096];
  // With no file to open the loop does not start and the result is empty, so SetCurrentLanguage
  // writes a new file with just its own section.
  for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  if (fd >= 0) close(fd);
  std::istringstream in(text);
  return Lines(in);
}


}  // namespace

// The first Index line inside a [Language] section decides. The result is -1 when there is none or
// when its value is not a whole number from end to end: "1" gives 1, "1x" gives -1.
int TTranslate::CurrentLanguageIndex() {
  bool ok = false;
  const auto lines = ReadLines(SettingsPath(), ok);
  bool in_section = false;
  for (const auto& raw : lines) {
    const std::string_view line = Trim(raw);
    if (line.starts_with('[')) {
      in_section = line.ends_with(']') && EqualsNoCase(Trim(line.substr(1, line.size() - 2)), "Language");
      continue;
    }
    const auto eq = line.find('=');
    if (!in_section || eq == std::string_view::npos || !EqualsNoCase(Trim(line.substr(0, eq)), "Index")) continue;
    const std::string_view value = Trim(line.substr(eq + 1));
    int index = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
    return ec == std::errc() && end == value.data() + value.size() ? index : -1;
  }
  return -1;
}

void TTranslate::SetCurrentLanguage(int position) {
  // Position 0 is the built-in language. It is stored as -1, which LoadLanguage answers by
  // clearing the translations instead of looking for a file.
  const int index = position == 0 ? -1 : position;
  auto lines = ReadSettingsLines();
  // Keep every other line of the file; replace or add only the one key.
  bool in_section = false, written = false;
  // Where a missing key is inserted: the end of the file, or the next header after the section.
  // With the lines "[Language]", "X=1", "[Other]" it becomes 2, so Index lands before "[Other]"
  // and still belongs to its section.
  size_t section_end = lines.size();
  bool section_found = false;
  for (size_t i = 0; i < lines.size() && !written; ++i) {
    const std::string_view line = Trim(lines[i]);
    if (line.starts_with('[')) {
      if (in_section) {
        section_end = i;
        break;
      }
      in_section = line.ends_with(']') && EqualsNoCase(Trim(line.substr(1, line.size() - 2)), "Language");
      section_found = section_found || in_section;
      continue;
    }
    const auto eq = line.find('=');
    if (in_section && eq != std::string_view::npos && EqualsNoCase(Trim(line.substr(0, eq)), "Index")) {
      lines[i] = "Index=" + std::to_string(index);
      written = true;
    }
  }
  if (!written) {
    if (section_found) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), "Index=" + std::to_string(index));
    } else {
      lines.push_back("[Language]");
      lines.push_back("Index=" + std::to_string(index));
    }
  }
  std::string content;
  // Lines come in without their CR, so each gets exactly one CRLF back, also in a file that used
  // bare LF.
  for (const auto& line : lines) content += line + "\r\n";
  WriteFileAtomically(SettingsPath(), content, 0644);
}

int TTranslate::LanguageOfLocale(std::string_view locale) { return locale.starts_with("zh") ? 0 : 1; }

std::string TTranslate::MessagesLocale() {
  // The first variable that is set and not empty wins, in the order of precedence POSIX gives
  // them.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name); value && value[0]) return value;
  return {};
}

bool TTranslate::ChooseLanguageOnce(std::string_view locale) {
  const int position = LanguageOfLocale(locale);
  // Chinese is the built-in language: no file says so.
  if (position == 0) return false;
  // An existing settings file is left alone and gives false, so a language chosen earlier
  // survives; true means that the file was created by this call.
  return WriteFileAtomically(SettingsPath(), "[Language]\r\nIndex=" + std::to_string(position) + "\r\n",
                             0644, /*replace=*/false);
}

// An empty stem stands for the module's own name up to its first dot. The data folder is tried
// before the module's folder, so a file there takes precedence. When no file loads, the texts are
// cleared, so that those of the previous language do not linger.
bool TTranslate::LoadLanguage(std::string_view stem) {
  const int index = CurrentLanguageIndex();
  if (index < 0 || index >= static_cast<int>(kLanguages.size())) {
    ClearTexts();
    return false;
  }
  std::string name(stem);
  if (name.empty()) {
    name = GetDLLName();
    name = name.substr(0, name.find('.'));
  }
  const std::string relative = "Languages/" + std::string(kLanguages[index].folder) + "/" + name + ".txt";
  for (const std::string& folder : {GetDataPath(), GetDLLPath()})
    if (LoadLanguageFile(folder + relative)) return true;
  ClearTexts();
  return false;
}

// The new table is built without the lock and swapped in whole, so lookups see either the old
// texts or the new ones. A file that cannot be opened leaves the current texts as they are.
bool TTranslate::LoadLanguageFile(const std::string& file) {
  bool ok = false;
  const auto lines = ReadLines(file, ok);
  if (!ok) return false;
  std::map<std::string, std::string, std::less<>> texts;
  for (const auto& line : lines) {
    const auto eq = line.find('=');
    // Keys are taken as written, without trimming: "A =x" defines the key "A " with its space.
    if (eq == std::string::npos || eq == 0 || line[0] == '!' || line[0] == ';' || line[0] == '[') continue;
    std::string text;
    std::string_view rest = std::string_view(line).substr(eq + 1);
    // Each <BR> becomes a line feed: for "a<BR>b" the first pass appends "a" and a line feed and
    // drops five characters, then the remaining "b" is appended after the loop.
    for (size_t pos; (pos = rest.find("<BR>")) != std::string_view::npos; rest.remove_prefix(pos + 4))
      text.append(rest.substr(0, pos)).push_back('\n');
    text.append(rest);
    texts.emplace(line.substr(0, eq), std::move(text));  // the first line of a key counts
  }
  std::unique_lock lock(State().mutex);
  State().texts = std::move(texts);
  return true;
}

void TTranslate::ClearTexts() {
  std::unique_lock lock(State().mutex);
  State().texts.clear();
}

void TTranslate::RegisterTranslateResourceString(std::string_view id, std::string_view built_in) {
  if (id.empty()) return;
  std::unique_lock lock(State().mutex);
  // Registering an id again replaces its text, unlike a language file, where the first line of a
  // key counts.
  State().built_in.insert_or_assign(std::string(id), std::string(built_in));
}

void TTranslate::RegisterTranslateConstStr(std::string_view class_name, std::string_view id,
                                           std::string_view built_in) {
  RegisterTranslateResourceString(ConstKey(class_name, id), built_in);
}

std::map<std::string, std::string> TTranslate::RegisteredTexts() {
  std::shared_lock lock(State().mutex);
  return {State().built_in.begin(), State().built_in.end()};
}

std::string TTranslate::BuiltIn(std::string_view id) {
  std::shared_lock lock(State().mutex);
  const auto it = State().built_in.find(id);
  // An unregistered id is returned as its own text, so a missing registration shows up as the id.
  return it == State().built_in.end() ? std::string(id) : it->second;
}

// BuiltIn has released the lock by the time TranslateString takes it, so the shared lock is never
// held twice by one thread here.
std::string TTranslate::LoadResString(std::string_view id) { return TranslateString(id, BuiltIn(id)); }

std::string TTranslate::TranslateString(std::string_view key, std::string_view def) {
  std::shared_lock lock(State().mutex);
  const auto it = State().texts.find(key);
  // An empty translation counts as missing and gives the default.
  return it == State().texts.end() || it->second.empty() ? std::string(def) : it->second;
}

// Registration and lookup both build their key here and must agree on it: class TMain with id
// Title gives "CODE.TMain.CONST.Title".
std::string TTranslate::ConstKey(std::string_view class_name, std::string_view id) {
  return fmt::format("CODE.{}.CONST.{}", class_name, id);
}

std::string TTranslate::TranslateConstStr(std::string_view class_name, std::string_view id, std::string_view def) {
  return TranslateString(ConstKey(class_name, id), def);
}

std::string TTranslate::Copyright() { return TranslateString(kCopyrightKey, kBuiltInCopyright); }

// Checks a printf-style format piece by piece. "%n" and a "*" width are refused, because they
// would write through or consume an argument the caller does not expect. Whether the conversions
// match the number and types of the arguments is not checked.
bool TTranslate::IsSafeFormat(std::string_view format) {
  auto digits = [&](size_t& i) {
    const size_t start = i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    return i - start;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i >= format.size()) return false;
    if (format[i] == '%') continue;
    // An argument position "N$" may let a translation reorder its arguments.
    const size_t mark = i;
    // Digits without a "$" are flags or a width, so the scan goes back to read them again: in
    // "%05d" the 0 is then taken as a flag and the 5 as the width.
    if (digits(i) > 0 && i < format.size() && format[i] == '$')
      ++i;
    else
      i = mark;
    while (i < format.size() && std::strchr("-+ #0", format[i])) ++i;
    // Widths and precisions of up to three digits pass, which bounds the padding one conversion
    // can produce: "%999d" is accepted, "%1000d" is not.
    if (digits(i) > 3) return false;
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (digits(i) > 3) return false;
    }
    while (i < format.size() && std::strchr("hlLqjzt", format[i])) ++i;
    if (i >= format.size() || !std::strchr("diouxXeEfFgGaAcs", format[i])) return false;
  }
  return true;
}

}  // namespace pv
