// Small helpers of the library: time stamps, hex text, the data folder and the
// translated message texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pv/Translate.h"

namespace pv::portlink {

// "yyyy-mm-dd hh:nn:ss", "yyyy-mm-dd" and "hh:nn:ss zzz" of the current moment.
struct Stamp {
  std::string date_time, date, time;
};
Stamp NowStamp();

// Two upper-case hex digits per byte, separated by single blanks.
std::string HexText(std::span<const uint8_t> bytes);

// Where the running log and the trace folder live.
std::filesystem::path DataFolder();

// Message ids with their built-in texts.
enum class MsgId {
  TryConnecting,
  CheckConnected,
  CheckConnectedError,
  CloseIOHandlerError,
  DisconnectError,
  ConnectError,
  NotRealComMode,
  TaskTerminated,
  NetTaskFree,
  TaskNew,
  ConnectTaskFree,
  Connected,
  Disconnected,
  TCPClientDisconnected,
  TCPClientConnected,
};
std::string_view MsgKey(MsgId id);
std::string_view MsgBuiltIn(MsgId id);
// The text of the id in the current language, else the built-in text.
std::string MsgText(MsgId id);
// The text formatted printf-style; the built-in text when a translation does not
// fit the arguments.
template <typename... Args>
std::string Msg(MsgId id, const Args&... args) {
  return TTranslate::Format(MsgText(id), MsgBuiltIn(id), args...);
}
// Registers the texts and loads the library's language file (once, at load).
void LoadMessages();

// Control characters and backslashes written as escapes, for one-line logs.
std::string EscapeControl(std::string_view text);

}  // namespace pv::portlink
