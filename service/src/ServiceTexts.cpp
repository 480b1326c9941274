#include "ServiceTexts.h"

#include <map>

namespace pv {
namespace {

const std::map<std::string, const char*>& Defaults() {
  static const std::map<std::string, const char*> texts = {
      {"ResStr_TBridgeSerivce_DeleteBridgeError", "删除串口 \"%s\" 出错."},
      {"ResStr_TBridgeSerivce_PortOccupied", "端口\"%d\"已被其他程序占用"},
      {"LanResStr_TBridgeSerivce_BridgeOpened", "打开"},
      {"LanResStr_TBridgeSerivce_BridgeClosed", "关闭"},
      {"LanResStr_TBridgeSerivce_Task_Free", "任务 %d 退出"},
      {"CreateBridge_00", "虚拟串口 \"%s\" 已在使用中 \"%s\", 不能更改."},
      {"DeleteBridge_00", "虚拟串口 \"%s\" 已在使用中 \"%s\", 不能删除."},
  };
  return texts;
}

}  // namespace

const char* ServiceDefaultText(const std::string& id) {
  auto it = Defaults().find(id);
  return it == Defaults().end() ? "" : it->second;
}

std::string ServiceFormat(const std::string& id) { return ServiceDefaultText(id); }

void RegisterServiceTexts() {}

}  // namespace pv
