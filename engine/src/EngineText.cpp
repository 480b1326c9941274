/*
 * Looks up and formats the engine's translated messages and makes the texts used in records. Each
 * message function first makes sure the built-in texts are registered, since the lookup goes by id
 * alone.
 */
#include "EngineText.h"

#include <array>

#include "pv/Base.h"
#include "pv/ByteFunc.h"
#include "pv/EngineMessages.h"
#include "pv/Translate.h"

namespace pv::engine {
namespace {

// Registered once, before the first use, so that language files can replace them.
bool RegisterMessages() {
  for (const Message& m : {kTaskTerminated, kTaskNew, kWorkModeCheck, kWorkModeError, kStrictBaudrateCheck,
                           kAttachFail, kTaskFree})
    TTranslate::RegisterTranslateResourceString(m.id, m.text);
  return true;
}

void EnsureRegistered() {
  // A static local is initialized once even when several threads arrive together; the others wait
  // until registration is done.
  static const bool registered = RegisterMessages();
  (void)registered;
}

}  // namespace

void RegisterEngineMessages() { EnsureRegistered(); }

std::string Text(const Message& message) {
  EnsureRegistered();
  return TTranslate::LoadResString(message.id);
}

// With kTaskTerminated and 3, the built-in text gives "任务 3 终止".
std::string Format(const Message& message, int64_t value) {
  EnsureRegistered();
  return TTranslate::ResStrFmt(message.id, value);
}

std::string Format(const Message& message, const std::string& value) {
  EnsureRegistered();
  return TTranslate::ResStrFmt(message.id, value);
}

Stamp Now() {
  // Read once, so the three texts cannot fall on different sides of a second or of midnight.
  const TDateTime now = std::chrono::system_clock::now();
  return {FormatDateTime(now), FormatDate(now), FormatLogTime(now)};
}

std::string HexText(std::span<const uint8_t> bytes) { return TByteFunc::Bytes2HexStr(bytes, ' '); }

}  // namespace pv::engine
