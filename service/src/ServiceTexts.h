// The service's translatable messages: printf-style formats looked up by id, with
// the built-in text used when no translation is loaded or a translation does not
// fit its arguments.
#pragma once

#include <string>

#include <fmt/printf.h>

namespace pv {

// The built-in text of a message id ("" for an unknown id).
const char* ServiceDefaultText(const std::string& id);
// The format of the current language, or the built-in text.
std::string ServiceFormat(const std::string& id);
// Registers the service's messages with the translation manager.
void RegisterServiceTexts();

template <typename... Args>
std::string ServiceText(const std::string& id, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ServiceFormat(id);
  } else {
    try {
      return fmt::sprintf(ServiceFormat(id), args...);
    } catch (const fmt::format_error&) {
      return fmt::sprintf(std::string(ServiceDefaultText(id)), args...);
    }
  }
}

}  // namespace pv
