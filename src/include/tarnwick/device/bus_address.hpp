#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tarnwick/error.hpp"

namespace tarnwick {

// The chip's bus address when a device URL names none (0x60 in the chip's data sheet).
inline constexpr std::uint16_t default_bus_address = 96;

// The I2C bus address a device URL's port names. No port: 96. Otherwise the port must be a
// decimal 7-bit address outside the bus's reserved ranges, 8 to 119; anything else is an error
// "invalid bus address "<text>": ..." that says what to write instead, the decimal 7-bit address,
// when the text is hexadecimal ("0x35") or the 8-bit form of an address (an even number from 16
// to 238, "192" for 96).
Result<std::uint16_t> bus_address(std::optional<std::string_view> port);

}  // namespace tarnwick
