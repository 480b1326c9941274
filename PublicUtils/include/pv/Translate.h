// Message translation: every text shown to a person has an id and a built-in text;
// "Lang.ini" in the data folder picks the language once per machine, and the
// language's text file of each deliverable may replace the built-in texts.
#pragma once

#include <array>
#include <fmt/printf.h>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace pv {

struct TLanguageEntry {
  std::string_view abbreviation;
  int locale_id;
  std::string_view name;
  std::string_view folder;  // below "Languages/"
};

class TTranslate {
 public:
  static constexpr std::array<TLanguageEntry, 2> kLanguages{{
      {"CHS", 2052, "Chinese (Simplified, China)", "2052"},
      {"ENU", 1033, "English (United States)", "1033"},
  }};
  static constexpr std::string_view kSettingsFile = "Lang.ini";

  // "Index" of section "Language" in Lang.ini; -1 when the file or key is missing.
  static int CurrentLanguageIndex();
  // Writes the position to Lang.ini (position 0 as -1). Throws std::runtime_error
  // when the file cannot be written.
  static void SetCurrentLanguage(int position);

  // The position in the language list of a locale name ("zh_CN.UTF-8", "en_US"):
  // 0 (Chinese) for one that begins with "zh", else 1 (English).
  static int LanguageOfLocale(std::string_view locale);
  // The locale of messages: LC_ALL, else LC_MESSAGES, else LANG (the first that is
  // set and not empty); "" when none is.
  static std::string MessagesLocale();
  // The choice made once per machine: when Lang.ini does not exist yet and `locale`
  // is not a Chinese one, writes it with English. An existing Lang.ini is never
  // changed. Returns whether it wrote; throws std::runtime_error when it cannot.
  static bool ChooseLanguageOnce(std::string_view locale);

  // Loads the current language's text file of the module `stem` (default: the
  // calling module's file name up to its first '.'): "Languages/<folder>/<stem>.txt"
  // in the data folder, else in the module's own folder. Returns whether a file
  // was loaded; otherwise every text keeps its built-in form.
  static bool LoadLanguage(std::string_view stem = {});
  // Replaces the loaded texts with those of `file` ("key=text" lines, "<BR>" for a
  // line break, header keys starting with "!"). False when it cannot be read.
  static bool LoadLanguageFile(const std::string& file);
  // Forgets every loaded text (built-in texts only).
  static void ClearTexts();

  // Registers an id with its built-in text.
  static void RegisterTranslateResourceString(std::string_view id, std::string_view built_in);
  struct TResourceEntry {
    std::string_view id;
    std::string_view built_in;
  };
  static void RegisterTranslateResourceString(std::span<const TResourceEntry> entries) {
    for (const auto& entry : entries) RegisterTranslateResourceString(entry.id, entry.built_in);
  }
  // Registers a per-operation text under its key "CODE.<class>.CONST.<id>".
  static void RegisterTranslateConstStr(std::string_view class_name, std::string_view id, std::string_view built_in);
  // Every key registered in this module, the copyright line's included, with its
  // built-in text: the keys that the module's language files translate.
  static std::map<std::string, std::string> RegisteredTexts();
  // The current language's text of a registered id, else its built-in text; the
  // id itself when it was never registered.
  static std::string LoadResString(std::string_view id);

  // The current language's text for the key; `def` when there is none or it is empty.
  static std::string TranslateString(std::string_view key, std::string_view def);
  // TranslateString of the key "CODE.<class>.CONST.<id>".
  static std::string TranslateConstStr(std::string_view class_name, std::string_view id, std::string_view def);
  static std::string ConstKey(std::string_view class_name, std::string_view id);
  static constexpr std::string_view kCopyrightKey = "CODE.FUNC.CONST.Copyright";
  static std::string Copyright();

  // printf-style formatting of a text that may come from a file: when the text does
  // not fit the arguments (wrong type, too few, an unbounded width), `def_format`
  // (the built-in text) is used instead; when even that fails, it is returned as it stands.
  template <typename... Args>
  static std::string Format(std::string_view text, std::string_view def_format, const Args&... args) {
    std::string out;
    if (TryFormat(out, text, args...)) return out;
    if (TryFormat(out, def_format, args...)) return out;
    return std::string(def_format);
  }
  // The key's text formatted with the arguments, `def_format` when it has none.
  template <typename... Args>
  static std::string TranslateStrFmt(std::string_view key, std::string_view def_format, const Args&... args) {
    return Format(TranslateString(key, def_format), def_format, args...);
  }
  // The registered id's text formatted with the arguments.
  template <typename... Args>
  static std::string ResStrFmt(std::string_view id, const Args&... args) {
    return Format(LoadResString(id), BuiltIn(id), args...);
  }

  // Whether `format` uses only bounded printf conversions (no %n, no '*', widths and
  // precisions of at most three digits).
  static bool IsSafeFormat(std::string_view format);
  static std::string BuiltIn(std::string_view id);

 private:
  template <typename... Args>
  static bool TryFormat(std::string& out, std::string_view format, const Args&... args) {
    if (!IsSafeFormat(format)) return false;
    try {
      out = fmt::sprintf(std::string(format), args...);
      return true;
    } catch (...) {
      return false;
    }
  }
};

// A translatable text with its id and built-in text, registered when constructed
// (as a namespace-scope constant of the unit that uses it).
class TResourceString {
 public:
  TResourceString(std::string_view id, std::string_view built_in) : id_(id), built_in_(built_in) {
    TTranslate::RegisterTranslateResourceString(id, built_in);
  }
  std::string_view Id() const { return id_; }
  std::string_view BuiltIn() const { return built_in_; }
  std::string Text() const { return TTranslate::LoadResString(id_); }
  template <typename... Args>
  std::string Format(const Args&... args) const {
    return TTranslate::Format(Text(), built_in_, args...);
  }

 private:
  std::string_view id_;
  std::string_view built_in_;
};

}  // namespace pv
