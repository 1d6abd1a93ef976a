/*
 * Derives a chip's state from its configuration zone and what its key slot holds, and gives each
 * state its printed name.
 */
#include "tarnwick/device/chip_status.hpp"

namespace tarnwick::ecc {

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
    case ChipState::UncompactableKey:
      return "uncompactable-key";
    case ChipState::Foreign:
      return "foreign";
    case ChipState::Unsupported:
      return "unsupported";
  }
  return "foreign";
}

// The order of the tests matters. An unlocked configuration is Blank whatever its words are, and
// differing words give Foreign even while the data zone is unlocked. The slot counts only once
// both zones are locked.
ChipState chip_state(const secure_element::ConfigZone& zone, SlotHolds slot) {
  using secure_element::Zone;
  if (!zone.locked(Zone::Config)) return ChipState::Blank;
  // Provisioning finishes only a chip whose every slot carries its words.
  if (zone.first_word_difference(zone.provisioned())) return ChipState::Foreign;
  if (!zone.locked(Zone::Data)) return ChipState::Configured;
  switch (slot) {
    case SlotHolds::Key:
      return ChipState::Provisioned;
    case SlotHolds::UncompactableKey:
      return ChipState::UncompactableKey;
    case SlotHolds::Nothing:
      return ChipState::LockedWithoutKey;
  }
  // Reached only by a value outside the enumerators, which is treated as holding no key.
  return ChipState::LockedWithoutKey;
}

}  // namespace tarnwick::ecc
