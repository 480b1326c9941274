/*
 * Keeps the service's messages in one table of id, built-in text and kind, which both lookups and
 * the registration read. The kind picks the matching TTranslate calls: RegisterServiceTexts hands
 * a text over as a resource string or as a constant of the class, and ServiceFormat asks for it
 * the same way. A message added to the table needs no further code.
 */
#include "ServiceTexts.h"

#include <map>

#include "pv/EngineMessages.h"

namespace pv {
namespace {

constexpr const char* kClass = "TBridgeService";

struct Text {
  const char* built_in;
  bool resource;  // a resource string by key; otherwise a constant of the class TBridgeService
};

const std::map<std::string, Text>& Texts() {
  static const std::map<std::string, Text> texts = {
      {"ResStr_TBridgeSerivce_DeleteBridgeError", {"删除串口 \"%s\" 出错.", true}},
      {"ResStr_TBridgeSerivce_PortOccupied", {"端口\"%d\"已被其他程序占用", true}},
      {"LanResStr_TBridgeSerivce_BridgeOpened", {"打开", true}},
      {"LanResStr_TBridgeSerivce_BridgeClosed", {"关闭", true}},
      {"LanResStr_TBridgeSerivce_Task_Free", {"任务 %d 退出", true}},
      {"CreateBridge_00", {"虚拟串口 \"%s\" 已在使用中 \"%s\", 不能更改.", false}},
      {"DeleteBridge_00", {"虚拟串口 \"%s\" 已在使用中 \"%s\", 不能删除.", false}},
      {"CreateDevice_00", {"设置“%s”IP地址出错.", false}},
      {"CreateDevice_01", {"设置“%s”设备名出错.", false}},
  };
  return texts;
}

}  // namespace

const char* ServiceDefaultText(const std::string& id) {
  auto it = Texts().find(id);
  return it == Texts().end() ? "" : it->second.built_in;
}

std::string ServiceFormat(const std::string& id) {
  auto it = Texts().find(id);
  if (it == Texts().end()) return {};
  // This lookup passes the id alone: the built-in text of a resource string reaches TTranslate
  // only through RegisterServiceTexts.
  if (it->second.resource) return TTranslate::LoadResString(id);
  return TTranslate::TranslateConstStr(kClass, id, it->second.built_in);
}

void RegisterServiceTexts() {
  for (const auto& [id, text] : Texts()) {
    if (text.resource)
      TTranslate::RegisterTranslateResourceString(id, text.built_in);
    else
      TTranslate::RegisterTranslateConstStr(kClass, id, text.built_in);
  }
  engine::RegisterEngineMessages();
}

}  // namespace pv
