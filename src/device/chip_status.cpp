#include "tarnwick/device/chip_status.hpp"

#include <secure_element/key_config.hpp>
#include <secure_element/slot_config.hpp>


namespace tarnwick::ecc {

namespace {

constexpr std::size_t i2c_address_byte = 16;
constexpr std::size_t chip_mode_byte = 19;
constexpr std::size_t user_extra_address_byte = 85;
constexpr std::size_t data_lock_byte = 86;
constexpr std::size_t config_lock_byte = 87;
constexpr std::uint8_t locked_value = 0x00;

// A slot's configuration word as the zone holds it (first byte high).
std::uint16_t word_at(const ConfigZone& zone, const secure_element::WordLocation& location) {
  const std::size_t offset = location.address.word * 4U + (location.second_half ? 2U : 0U);
  return static_cast<std::uint16_t>((zone[offset] << 8) | zone[offset + 1]);
}

}  // namespace

std::string_view to_string(ChipState state) {
  switch (state) {
    case ChipState::Blank:
      return "blank";
    case ChipState::Configured:
      return "configured";
    case ChipState::Provisioned:
      return "provisioned";
    case ChipState::LockedWithoutKey:
      return "locked-without-key";
    case ChipState::Foreign:
      return "foreign";
    case ChipState::Unsupported:
      return "unsupported";
  }
  return "foreign";
}

bool config_locked(const ConfigZone& zone) {
  return zone[config_lock_byte] == locked_value;
}

bool data_locked(const ConfigZone& zone) {
  return zone[data_lock_byte] == locked_value;
}

int slots_as_provisioned(const ConfigZone& zone) {
  const auto slot_config = secure_element::SlotConfig::default_value().value();
  const auto key_config = secure_element::KeyConfig::default_value().value();
  int count = 0;
  for (std::uint8_t s = 0; s <= secure_element::max_slot; ++s) {
    if (word_at(zone, *secure_element::SlotConfig::location(s)) == slot_config &&
        word_at(zone, *secure_element::KeyConfig::location(s)) == key_config) {
      ++count;
    }
  }
  return count;
}

ChipState chip_state(const ConfigZone& zone, bool slot_has_key) {
  if (!config_locked(zone)) return ChipState::Blank;
  // Provisioning finishes only a chip whose every slot carries its words.
  if (slots_as_provisioned(zone) != secure_element::max_slot + 1) return ChipState::Foreign;
  if (!data_locked(zone)) return ChipState::Configured;
  return slot_has_key ? ChipState::Provisioned : ChipState::LockedWithoutKey;
}

std::uint8_t i2c_address(const ConfigZone& zone) {
  const bool user_extra = (zone[chip_mode_byte] & 0x01) != 0;
  return static_cast<std::uint8_t>(zone[user_extra ? user_extra_address_byte : i2c_address_byte] >>
                                   1);
}

std::string_view watchdog(const ConfigZone& zone) {
  return (zone[chip_mode_byte] & 0x04) != 0 ? "13 s" : "1.3 s";
}

std::uint8_t clock_divider(const ConfigZone& zone) {
  return zone[chip_mode_byte] & 0xF8;
}

}  // namespace tarnwick::ecc
