#include "Messages.h"

#include "pv/Translate.h"

namespace pv::scout {

std::string Message(const MessageId& message) {
  return TTranslate::TranslateConstStr("FUNC", message.id, message.builtIn);
}

}  // namespace pv::scout
