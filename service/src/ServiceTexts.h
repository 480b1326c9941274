// The service's translatable messages: printf-style formats looked up by id in
// the current language, with the built-in text used when there is none or a
// translation does not fit its arguments.
#pragma once

#include <string>

#include "pv/Translate.h"

namespace pv {

// The built-in text of a message id ("" for an unknown id).
const char* ServiceDefaultText(const std::string& id);
// The format of the current language, or the built-in text.
std::string ServiceFormat(const std::string& id);
// Registers every message of the service, the port engine's included, with the
// translation manager.
void RegisterServiceTexts();

template <typename... Args>
std::string ServiceText(const std::string& id, const Args&... args) {
  return TTranslate::Format(ServiceFormat(id), ServiceDefaultText(id), args...);
}

}  // namespace pv
