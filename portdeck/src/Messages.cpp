#include <fmt/printf.h>

#include <string>

#include "PortdeckMainModule.h"

namespace pv::portdeck {

std::string ServiceNotFoundText(const std::string& service_name) {
  return fmt::sprintf("未发现Bridge服务“%s”。", service_name);
}

}  // namespace pv::portdeck
