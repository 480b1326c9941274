#include "Messages.h"

namespace pv::scout {

std::string Message(const MessageId& message) { return std::string(message.builtIn); }

}  // namespace pv::scout
