#pragma once

#include <cstdint>
#include <span>

namespace secure_element {

// Packet CRC of the chip: CRC-16, polynomial 0x8005, initial value 0, input bits taken least
// significant first, result not reflected, no final XOR. Sent and compared low byte first.
std::uint16_t crc(std::span<const std::uint8_t> bytes);

}  // namespace secure_element
