#include "secure_element/key_config.hpp"

namespace secure_element {

std::string_view to_string(KeyConfigType type) {
  return type == KeyConfigType::Ecc ? "ecc" : "notecc";
}

std::optional<WordLocation> KeyConfig::location(std::uint8_t slot) {
  if (slot > max_slot) return std::nullopt;
  // Key configurations start at configuration byte 96 (word 0x18), two bytes per slot.
  return WordLocation{Address::config(static_cast<std::uint16_t>(0x18 + slot / 2)),
                      (slot % 2) == 1};
}

}  // namespace secure_element
