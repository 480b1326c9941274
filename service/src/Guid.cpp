/*
 * Makes a random GUID text from 16 bytes of the kernel's generator, and throws when fewer arrive.
 */
#include "Guid.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace pv {

std::string NewGuidText() {
  std::array<uint8_t, 16> b{};
  if (getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) throw std::runtime_error("no random bytes");
  // Sets the version nibble to 4 and, below, the top two bits to binary 10: 0xFF becomes 0x4F here
  // and 0xBF there.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace pv
