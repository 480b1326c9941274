#include <string>

#include "PortdeckMainModule.h"
#include "pv/Translate.h"

namespace pv::portdeck {
namespace {
constexpr std::string_view kServiceNotFoundId = "ResStr_TPortdeckMainModule_ServiceNotFound";
constexpr std::string_view kServiceNotFound = "未发现Bridge服务“%s”。";
}  // namespace

void RegisterMessages() {
  TTranslate::RegisterTranslateResourceString(kServiceNotFoundId, kServiceNotFound);
  // The library's own text file of the language that Lang.ini names, when there is one.
  TTranslate::LoadLanguage();
}

std::string ServiceNotFoundText(const std::string& service_name) {
  return TTranslate::ResStrFmt(kServiceNotFoundId, service_name);
}

}  // namespace pv::portdeck
