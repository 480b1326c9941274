// libportdeck's messages, checked against its English file.
#include "LanguageTestSupport.h"
#include "PortdeckMainModule.h"

namespace pv {

void RegisterDeliverableMessages() { portdeck::RegisterMessages(); }

}  // namespace pv
