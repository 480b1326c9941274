/*
 * Looks failure texts up by id through the translation manager, handing over the built-in text as
 * the fallback.
 */
#include "Messages.h"

#include "pv/Translate.h"

namespace pv::scout {
namespace {
constexpr std::string_view kClass = "FUNC";
}  // namespace

void RegisterMessages() {
  for (const MessageId* message : kMessages) TTranslate::RegisterTranslateConstStr(kClass, message->id, message->builtIn);
}

std::string Message(const MessageId& message) {
  return TTranslate::TranslateConstStr(kClass, message.id, message.builtIn);
}

}  // namespace pv::scout
