#include "EngineText.h"

#include <fmt/printf.h>

#include <chrono>
#include <ctime>

namespace pv::engine {

std::string Text(const Message& message) { return message.text; }

std::string Format(const Message& message, int64_t value) {
  try {
    return fmt::sprintf(Text(message), value);
  } catch (const std::exception&) {
    return fmt::sprintf(message.text, value);
  }
}

std::string Format(const Message& message, const std::string& value) {
  try {
    return fmt::sprintf(Text(message), value);
  } catch (const std::exception&) {
    return fmt::sprintf(message.text, value);
  }
}

Stamp Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[16], clock[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  return {std::string(date) + " " + clock, date, fmt::format("{} {:03d}", clock, static_cast<int>(ms))};
}

std::string HexText(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

}  // namespace pv::engine
