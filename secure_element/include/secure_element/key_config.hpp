#pragma once

#include <cstdint>
#include <string_view>

namespace secure_element {

// Decided by bit 12 of the key configuration alone: set means Ecc.
enum class KeyConfigType : std::uint8_t { Ecc = 0, NotEcc = 1 };

// "ecc" or "notecc".
std::string_view to_string(KeyConfigType type);

// A key configuration word. Stored on the chip as two bytes, first byte = bits 15..8.
class KeyConfig {
 public:
  constexpr explicit KeyConfig(std::uint16_t value) : value_(value) {}
  // The word provisioning writes to every slot: 0x3300.
  static constexpr KeyConfig default_value() { return KeyConfig(0x3300); }

  constexpr std::uint16_t value() const { return value_; }
  constexpr explicit operator std::uint16_t() const { return value_; }

  constexpr bool req_auth() const { return (value_ >> 15) & 1U; }
  constexpr bool req_random() const { return (value_ >> 14) & 1U; }
  constexpr bool lockable() const { return (value_ >> 13) & 1U; }
  constexpr KeyConfigType key_type() const {
    return ((value_ >> 12) & 1U) ? KeyConfigType::Ecc : KeyConfigType::NotEcc;
  }
  constexpr bool pub_info() const { return (value_ >> 9) & 1U; }
  constexpr bool is_private() const { return (value_ >> 8) & 1U; }
  constexpr std::uint8_t x509_index() const {
    return static_cast<std::uint8_t>((value_ >> 6) & 0x3);
  }
  constexpr bool intrusion_disable() const { return (value_ >> 4) & 1U; }
  constexpr std::uint8_t auth_key() const { return static_cast<std::uint8_t>(value_ & 0x0F); }

  friend constexpr bool operator==(KeyConfig, KeyConfig) = default;

 private:
  std::uint16_t value_;
};

}  // namespace secure_element
