#pragma once

#include <cstdint>
#include <string_view>

namespace secure_element {

// The two zones of the chip that can be locked.
enum class Zone : std::uint8_t { Data, Config };

// "data" for Data, "config" for Config.
std::string_view to_string(Zone zone);

// Zone of a read or write; the value is the zone code sent in param1.
enum class AddressZone : std::uint8_t { Config = 0x00, Otp = 0x01, Data = 0x02 };

// A place in the chip's memory. For the configuration and OTP zones `word` is the block number
// times 8 plus the index of the 4-byte word inside the 32-byte block (byte offset / 4).
struct Address {
  AddressZone zone = AddressZone::Config;
  std::uint16_t word = 0;

  static constexpr Address config(std::uint16_t word) { return {AddressZone::Config, word}; }
  static constexpr Address otp(std::uint16_t word) { return {AddressZone::Otp, word}; }
  static constexpr Address data(std::uint16_t word) { return {AddressZone::Data, word}; }

  friend constexpr bool operator==(const Address&, const Address&) = default;
};

// Where a slot's 16-bit configuration word lives: the 4-byte configuration word that holds it and
// which half of that word (bytes 0-1 for an even slot, bytes 2-3 for an odd one).
struct WordLocation {
  Address address;
  bool second_half = false;

  friend constexpr bool operator==(const WordLocation&, const WordLocation&) = default;
};

// Highest slot number of the chip (slots 0 to 15).
inline constexpr std::uint8_t max_slot = 15;

}  // namespace secure_element
