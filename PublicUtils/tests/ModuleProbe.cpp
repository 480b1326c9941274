// A small library that reports what the Foundation sees from inside a library.
#include <string>

#include "pv/Base.h"
#include "pv/Translate.h"

namespace {
thread_local std::string g_text;
// The pointer handed out is good only until the next Keep on the same thread, which replaces
// g_text, so a caller must use or copy one text before asking for another.
const char* Keep(std::string text) {
  g_text = std::move(text);
  return g_text.c_str();
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) const char* ProbeAppPath() { return Keep(pv::GetAppPath()); }
__attribute__((visibility("default"))) const char* ProbeDLLPath() { return Keep(pv::GetDLLPath()); }
__attribute__((visibility("default"))) const char* ProbeDLLName() { return Keep(pv::GetDLLName()); }
__attribute__((visibility("default"))) int ProbeLanguageIndex() { return pv::TTranslate::CurrentLanguageIndex(); }
__attribute__((visibility("default"))) const char* ProbeText(const char* key) {
  // Loading comes first so that the lookup can find the key in a language file; otherwise
  // "built-in" comes back.
  pv::TTranslate::LoadLanguage();
  return Keep(pv::TTranslate::TranslateString(key, "built-in"));
}
}
