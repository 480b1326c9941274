/*
 * Gathers what the rest of the library needs for its logs and messages: the current moment as
 * text, bytes as hex, the data folder, and message texts looked up by id. A message goes through
 * two tables: one gives the key under which the translation layer knows it, the other the built-in
 * text. LoadMessages hands both to that layer, and MsgText later asks it by key alone.
 * EscapeControl stands apart and keeps no state.
 */
#include "Support.h"

#include <chrono>

#include "pv/Base.h"
#include "pv/ByteFunc.h"

namespace pv::portlink {

Stamp NowStamp() {
  // One reading of the clock serves all three texts, so they agree even when the call falls on
  // midnight.
  const auto now = std::chrono::system_clock::now();
  return {FormatDateTime(now), FormatDate(now), FormatLogTime(now)};
}

std::string HexText(std::span<const uint8_t> bytes) { return TByteFunc::Bytes2HexStr(bytes, ' '); }

std::filesystem::path DataFolder() { return GetDataPath(); }

// The prefixes differ between ids, so a key cannot be derived from the enumerator's name. The
// views point at literals and stay valid for good.
std::string_view MsgKey(MsgId id) {
  switch (id) {
    case MsgId::TryConnecting: return "ResStr_TBridgeTCPClient_Connect_TryConnecting";
    case MsgId::CheckConnected: return "ResStr_TBridgeTCPClient_Connect_CheckConnected";
    case MsgId::CheckConnectedError: return "ResStr_TBridgeTCPClient_Connect_CheckConnectedError";
    case MsgId::CloseIOHandlerError: return "ResStr_TBridgeTCPClient_Connect_CloseIOHandlerError";
    case MsgId::DisconnectError: return "ResStr_TBridgeTCPClient_Connect_DisconnectError";
    case MsgId::ConnectError: return "ResStr_TBridgeTCPClient_Connect_ConnectError";
    case MsgId::NotRealComMode: return "ResStr_RealCom_NotRealComMode";
    case MsgId::TaskTerminated: return "ResStr_Task_Terminated";
    case MsgId::NetTaskFree: return "ResStr_NET_Task_Free";
    case MsgId::TaskNew: return "ResStr_Task_New";
    case MsgId::ConnectTaskFree: return "ResStr_Connect_Task_Free";
    case MsgId::Connected: return "ResStr_Connected";
    case MsgId::Disconnected: return "ResStr_Disconnected";
    case MsgId::TCPClientDisconnected: return "LanResStr_TCPClient_Disconnected";
    case MsgId::TCPClientConnected: return "LanResStr_TCPClient_Connected";
  }
  return "";
}

// Msg falls back on these formats, so the order and kind of the placeholders must match the
// arguments its callers pass.
std::string_view MsgBuiltIn(MsgId id) {
  switch (id) {
    case MsgId::TryConnecting: return "%s:%d 尝试连接中 ...";
    case MsgId::CheckConnected: return "%s:%d 检查连接状态，并设定为已连接";
    case MsgId::CheckConnectedError: return "%s:%d 检查连接状态：%s";
    case MsgId::CloseIOHandlerError: return "%s:%d 关闭旧IOHandler出错：%s";
    case MsgId::DisconnectError: return "%s:%d 断开旧连接出错：%s";
    case MsgId::ConnectError: return "%s:%d 连接出错：%s";
    case MsgId::NotRealComMode: return "%s不是RealCom模式";
    case MsgId::TaskTerminated: return "任务 %d 终止";
    case MsgId::NetTaskFree: return "%s:%d; 任务 %d 退出";
    case MsgId::TaskNew: return "新任务 ...";
    case MsgId::ConnectTaskFree: return "%s:%d, 状态 %s; 任务 %d 退出";
    case MsgId::Connected: return "已连接";
    case MsgId::Disconnected: return "已断开";
    case MsgId::TCPClientDisconnected: return "%s:%d 已断开";
    case MsgId::TCPClientConnected: return "%s:%d 已连接";
  }
  return "";
}

std::string MsgText(MsgId id) { return TTranslate::LoadResString(MsgKey(id)); }

void LoadMessages() {
  // Ids are walked by number, from 0 to the last enumerator; one added after TCPClientConnected is
  // registered only if this bound moves with it.
  for (int i = 0; i <= int(MsgId::TCPClientConnected); ++i)
    TTranslate::RegisterTranslateResourceString(MsgKey(MsgId(i)), MsgBuiltIn(MsgId(i)));
  TTranslate::LoadLanguage();
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20; they pass through
  // unchanged.
  for (unsigned char c : text) {
    if (c == '\\') {
      // Doubled so that a backslash in the text cannot be taken for the start of an escape: a tab
      // becomes \x09, while a typed \x09 becomes \\x09.
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace pv::portlink
