#pragma once

#include <cstdint>

namespace secure_element {

// The 4-bit ReadKey field of a slot configuration (bits 11..8 of the word); bit 0 here is word
// bit 8.
class ReadKey {
 public:
  constexpr explicit ReadKey(std::uint8_t nibble) : value_(nibble & 0x0F) {}
  constexpr std::uint8_t value() const { return value_; }

  constexpr bool external_signatures() const { return (value_ & 0x1) != 0; }
  constexpr bool internal_signatures() const { return (value_ & 0x2) != 0; }
  constexpr bool ecdh_operation() const { return (value_ & 0x4) != 0; }
  constexpr bool ecdh_write_slot() const { return (value_ & 0x8) != 0; }

  friend constexpr bool operator==(ReadKey, ReadKey) = default;

 private:
  std::uint8_t value_;
};

// A slot configuration word. Stored on the chip as two bytes, first byte = bits 15..8.
class SlotConfig {
 public:
  constexpr explicit SlotConfig(std::uint16_t value) : value_(value) {}
  // The word provisioning writes to every slot: 0x9720.
  static constexpr SlotConfig default_value() { return SlotConfig(0x9720); }

  constexpr std::uint16_t value() const { return value_; }
  constexpr explicit operator std::uint16_t() const { return value_; }

  constexpr bool secret() const { return (value_ >> 15) & 1U; }
  constexpr bool encrypt_read() const { return (value_ >> 14) & 1U; }
  constexpr bool limited_use() const { return (value_ >> 13) & 1U; }
  constexpr bool no_mac() const { return (value_ >> 12) & 1U; }
  constexpr ReadKey read_key() const {
    return ReadKey(static_cast<std::uint8_t>((value_ >> 8) & 0x0F));
  }
  constexpr std::uint8_t write_config() const {
    return static_cast<std::uint8_t>((value_ >> 4) & 0x0F);
  }
  constexpr std::uint8_t write_key() const { return static_cast<std::uint8_t>(value_ & 0x0F); }

  friend constexpr bool operator==(SlotConfig, SlotConfig) = default;

 private:
  std::uint16_t value_;
};

}  // namespace secure_element
