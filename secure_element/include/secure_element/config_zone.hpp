#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secure_element/address.hpp"
#include "secure_element/key_config.hpp"
#include "secure_element/slot_config.hpp"

namespace secure_element {

// One Write to the configuration zone: 4 bytes at a word, or a whole 32-byte block.
struct ConfigWrite {
  std::uint16_t word;               // block * 8 + word in the block: the Write's address
  std::vector<std::uint8_t> bytes;  // 4 or 32

  Address address() const { return Address::config(word); }
  friend bool operator==(const ConfigWrite&, const ConfigWrite&) = default;
};

// A slot whose configuration word differs between two zones.
struct WordDifference {
  std::uint8_t slot;
  std::string_view word;  // "slot" or "key"
  std::uint16_t found;
  std::uint16_t wanted;
  // "slot 3 key configuration word is 0x0000, not 0x3300".
  std::string describe() const;
};

// The chip's 128-byte configuration zone, and the one place that knows its layout: which bytes
// hold the serial number, the revision, the bus address and ChipMode, the slot and key
// configuration words and the zones' locks, what provisioning makes of it, and in which units a
// Write changes it. Multi-byte words are stored high byte first.
class ConfigZone {
 public:
  static constexpr std::size_t size = 128;
  using Bytes = std::array<std::uint8_t, size>;

  // The 4-byte word that holds both lock bytes (bytes 84-87): Ecc::get_locked reads only that.
  static constexpr Address locks_word = Address::config(0x15);
  // The 32-byte block that holds the serial number and the revision.
  static constexpr Address serial_block = Address::config(0x00);

  // All bytes zero.
  constexpr ConfigZone() = default;
  constexpr explicit ConfigZone(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  std::uint8_t operator[](std::size_t at) const { return bytes_.at(at); }

  // Where slot `slot`'s slot configuration word sits: byte 20 + 2 * slot, in the 4-byte word
  // (20 + 2 * slot) / 4, first half for even slots. Empty for slots above 15.
  static std::optional<WordLocation> slot_config_location(std::uint8_t slot);
  // Where slot `slot`'s key configuration word sits: byte 96 + 2 * slot (4-byte word
  // 0x18 + slot / 2). Empty for slots above 15.
  static std::optional<WordLocation> key_config_location(std::uint8_t slot);

  // True when the zone's lock byte (87 for Config, 86 for Data) is 0x00.
  bool locked(Zone zone) const;
  // The 9-byte serial number: bytes 0-3, then 8-12 (the revision, bytes 4-7, sits between).
  std::vector<std::uint8_t> serial() const;
  // Bytes 4-7. The chip maker names the part by the Info reply, which these may differ from.
  std::array<std::uint8_t, 4> revision() const;
  // The 7-bit address the chip answers at on I2C: byte 16, or byte 85 (UserExtraAdd) when ChipMode
  // (byte 19) bit 0 says so; both hold the 8-bit form.
  std::uint8_t i2c_address() const;
  // ChipMode bit 2: the watchdog runs about 13 s rather than 1.3 s.
  bool long_watchdog() const;
  // ChipMode bits 3-7 as they stand in the byte: 0x00, 0x28, 0x68, ...
  std::uint8_t clock_divider() const;

  // The 16-bit word at `location`, high byte first.
  std::uint16_t word(WordLocation location) const;
  // Changes the two bytes of the word at `location`; the other half of its 4-byte word stays.
  void set_word(WordLocation location, std::uint16_t value);
  // The configuration words of a slot 0-15 (a slot above 15 is a precondition violation).
  SlotConfig slot_config(std::uint8_t slot) const;
  KeyConfig key_config(std::uint8_t slot) const;

  // The bytes of `write` put at its word, as the chip stores them.
  void apply(const ConfigWrite& write);

  // This zone as provisioning leaves it before its locks: the default slot configuration word
  // (0x9720) and key configuration word (0x3300) in all 16 slots, every other byte as it is here.
  ConfigZone provisioned() const;
  // How many of the 16 slots carry both of provisioned()'s words.
  int slots_as_provisioned() const;
  // The first slot, in ascending order and the slot configuration word before the key
  // configuration word, whose word here differs from `wanted`'s; nothing when all 32 agree.
  std::optional<WordDifference> first_word_difference(const ConfigZone& wanted) const;

  // The Writes that turn a chip holding this zone into one holding `to`, in address order: in
  // block 0 one 4-byte Write per word of bytes 16-31 that differs; one 32-byte Write for block 1
  // and for block 3 when any of their bytes differs; in block 2 one 4-byte Write per differing
  // word except bytes 84-87. Bytes 0-15 and 84-87 are never written (Write cannot change them),
  // so `to` must hold them as this zone does.
  std::vector<ConfigWrite> writes_to(const ConfigZone& to) const;
  // The Writes of writes_to for every unit of this zone that holds a slot's configuration words,
  // the same on the chip or not: what a chip whose configuration zone is locked is asked, so that
  // it refuses.
  std::vector<ConfigWrite> word_writes() const;

  friend bool operator==(const ConfigZone&, const ConfigZone&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace secure_element
