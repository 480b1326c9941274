// Texts of the port engine: translated messages, the record time stamps and
// the hex text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pv::engine {

// Message ids with their built-in texts.
struct Message {
  const char* id;
  const char* text;
};
inline constexpr Message kTaskTerminated{"LanResStr_TBridge_Task_Terminated", "任务 %d 终止"};
inline constexpr Message kTaskNew{"LanResStr_TBridge_Task_New", "新任务 ..."};
inline constexpr Message kWorkModeCheck{"LanResStr_TBridge_WorkMode_Check", "缺少工作模式参数."};
inline constexpr Message kWorkModeError{"LanResStr_TBridge_WorkModel_Error", "工作模式参数不对."};
inline constexpr Message kStrictBaudrateCheck{"LanResStr_TBridge_StrictBaudrate_Check", "缺少严格波特率参数."};
inline constexpr Message kAttachFail{"ResStr_TBridgeAX_AttachFail", "绑定串口:%s 出错."};
inline constexpr Message kTaskFree{"LanResStr_TBridgeSerivce_Task_Free", "任务 %d 退出"};

// The text of `message` in the current language.
std::string Text(const Message& message);
// The text formatted with one argument (printf style, type-checked).
std::string Format(const Message& message, int64_t value);
std::string Format(const Message& message, const std::string& value);

// One reading of the local clock as the record fields: "yyyy-mm-dd hh:nn:ss",
// "yyyy-mm-dd", "hh:nn:ss zzz".
struct Stamp {
  std::string date_time, date, time;
};
Stamp Now();

// "7F B5": two-digit upper-case hex separated by one blank.
std::string HexText(std::span<const uint8_t> bytes);

}  // namespace pv::engine
