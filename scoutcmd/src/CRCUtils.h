// CRC-16/UMTS of the device command frame (polynomial 0x8005, initial 0, not
// reflected, no final XOR; "123456789" gives 0xFEE8).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pv::scout {

uint16_t CRC16(const uint8_t* data, size_t count);

}  // namespace pv::scout
