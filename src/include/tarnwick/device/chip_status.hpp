#pragma once

#include <array>
#include <cstdint>
#include <keys/public_key.hpp>
#include <optional>
#include <secure_element/address.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/device/config_image.hpp"
#include "tarnwick/device/part.hpp"


// What a chip is and how far it has come, read without changing anything on it.
namespace tarnwick::ecc {

// How far a chip is on its way to a unit that is ready:
//   Blank              the configuration zone is unlocked
//   Configured         configuration locked with the provisioning words in every slot, data
//                      unlocked: provision finishes it
//   Provisioned        both zones locked with the provisioning words, and the device's slot
//                      holds a compactable key
//   LockedWithoutKey   both locked with the provisioning words, no usable key in the slot:
//                      key --generate finishes it
//   Foreign            configuration locked with other words: provision refuses it
//   Unsupported        the Info revision is not an ECC608's (part.hpp): its zones are not read
enum class ChipState : std::uint8_t {
  Blank,
  Configured,
  Provisioned,
  LockedWithoutKey,
  Foreign,
  Unsupported
};
// "blank", ..., "locked-without-key", "foreign", "unsupported"
std::string_view to_string(ChipState state);

// The state from the configuration zone, and whether the device's slot holds a compactable key
// (looked at only when both zones are locked).
ChipState chip_state(const ConfigZone& zone, bool slot_has_key);

bool config_locked(const ConfigZone& zone);  // byte 87
bool data_locked(const ConfigZone& zone);    // byte 86
// How many of the 16 slots carry both provisioning words.
int slots_as_provisioned(const ConfigZone& zone);
// The 7-bit address the chip answers at: byte 16, or byte 85 when ChipMode (byte 19) bit 0 says
// so; both hold the 8-bit form.
std::uint8_t i2c_address(const ConfigZone& zone);

struct Status {
  ChipState state;
  std::vector<std::uint8_t> revision;  // the Info command's data
  // The rest is read only from an ECC608: for Unsupported, serial is empty, the zone all zero and
  // the key absent.
  std::vector<std::uint8_t> serial;  // 9 bytes
  ConfigZone zone;
  std::optional<keys::PublicKey> key;  // the slot's key, when the data zone is locked and usable
};

// "1.3 s" or "13 s", from ChipMode bit 2.
std::string_view watchdog(const ConfigZone& zone);
// ChipMode bits 3-7 as they stand in the byte: 0x00, 0x28, 0x68, ...
std::uint8_t clock_divider(const ConfigZone& zone);

}  // namespace tarnwick::ecc
