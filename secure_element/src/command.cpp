#include "secure_element/command.hpp"

namespace secure_element {

std::uint16_t crc(std::span<const std::uint8_t> bytes) {
  std::uint16_t reg = 0;
  for (std::uint8_t byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool data_bit = (byte >> bit) & 1U;
      const bool top_bit = (reg >> 15) & 1U;
      reg = static_cast<std::uint16_t>(reg << 1);
      if (data_bit != top_bit) reg ^= 0x8005;
    }
  }
  return reg;
}

}  // namespace secure_element
