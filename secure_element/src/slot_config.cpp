#include "secure_element/slot_config.hpp"

namespace secure_element {

std::optional<WordLocation> SlotConfig::location(std::uint8_t slot) {
  if (slot > max_slot) return std::nullopt;
  // Slot configurations start at configuration byte 20, two bytes per slot.
  const auto byte = static_cast<std::uint16_t>(20 + 2 * slot);
  return WordLocation{Address::config(static_cast<std::uint16_t>(byte / 4)), (slot % 2) == 1};
}

}  // namespace secure_element
