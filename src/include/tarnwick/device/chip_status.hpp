#pragma once

#include <array>
#include <cstdint>
#include <keys/public_key.hpp>
#include <optional>
#include <secure_element/config_zone.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/device/part.hpp"


// What a chip is and how far it has come, read without changing anything on it.
namespace tarnwick::ecc {

// How far a chip is on its way to a unit that is ready:
//   Blank              the configuration zone is unlocked
//   Configured         configuration locked with the provisioning words in every slot, data
//                      unlocked: provision finishes it
//   Provisioned        both zones locked with the provisioning words, and the device's slot
//                      holds a compactable key
//   LockedWithoutKey   both locked with the provisioning words, no key in the slot:
//                      key --generate finishes it
//   UncompactableKey   both locked with the provisioning words, and the slot holds a P-256 key
//                      that no key string can name (a key generation stopped after six such
//                      draws or was cut between two): key --generate or provision replaces it
//   Foreign            configuration locked with other words: provision refuses it
//   Unsupported        the Info revision is not an ECC608's (part.hpp): its zones are not read
enum class ChipState : std::uint8_t {
  Blank,
  Configured,
  Provisioned,
  LockedWithoutKey,
  UncompactableKey,
  Foreign,
  Unsupported
};
// "blank", ..., "locked-without-key", "uncompactable-key", "foreign", "unsupported"
std::string_view to_string(ChipState state);

// What a slot holds, as the chip's answers tell it.
enum class SlotHolds : std::uint8_t {
  Nothing,
  UncompactableKey,  // a point of P-256 without a compact form: no key string names it
  Key,               // a key a key string names
};

// The state from the configuration zone, and what the device's slot holds (looked at only when
// both zones are locked).
ChipState chip_state(const secure_element::ConfigZone& zone, SlotHolds slot);

struct Status {
  ChipState state;
  std::vector<std::uint8_t> revision;  // the Info command's data
  // The rest is read only from an ECC608: for Unsupported, serial is empty, the zone all zero and
  // the key absent.
  std::vector<std::uint8_t> serial;  // 9 bytes
  secure_element::ConfigZone zone;
  std::optional<keys::PublicKey> key;  // the slot's key, when the data zone is locked and usable
};

}  // namespace tarnwick::ecc
