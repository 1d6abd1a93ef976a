/*
 * Interprets and edits an in-memory image of the chip's configuration zone, and works out the
 * writes that bring a chip to a wanted image. Slot and key configuration words are found through a
 * WordLocation, a 4-byte word plus which half of it, and are read and changed through that.
 * provisioned makes the target image, writes_to lists what differs from it, and apply puts a
 * written or read piece back into an image. Nothing here talks to the chip.
 */
#include "secure_element/config_zone.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace secure_element {
namespace {

// The layout, in bytes.
constexpr std::size_t word_size = 4;
constexpr std::size_t block_size = 32;
constexpr std::size_t serial_first = 0;       // 0-3: serial number, first part
constexpr std::size_t revision_first = 4;     // 4-7: revision
constexpr std::size_t serial_second = 8;      // 8-12: serial number, second part
constexpr std::size_t first_writable = 16;    // 0-15 (serial, revision, fixed options): never
constexpr std::size_t i2c_address_byte = 16;
constexpr std::size_t chip_mode_byte = 19;
constexpr std::size_t slot_words_first = 20;  // slot configuration words: bytes 20-51
constexpr std::size_t slot_words_end = 52;
constexpr std::size_t extra_word = 84;        // 84-87: UserExtra, UserExtraAdd, the two locks
constexpr std::size_t user_extra_address_byte = 85;
constexpr std::size_t data_lock_byte = 86;
constexpr std::size_t config_lock_byte = 87;
constexpr std::size_t key_words_first = 96;   // key configuration words: bytes 96-127

// Any other value in a lock byte counts as unlocked.
constexpr std::uint8_t locked_value = 0x00;

// ChipMode bits.
constexpr std::uint8_t chip_mode_user_extra_address = 0x01;
constexpr std::uint8_t chip_mode_long_watchdog = 0x04;
// The top five bits; clock_divider returns them in place, not shifted down.
constexpr std::uint8_t chip_mode_clock_divider = 0xF8;

// Turns a location back into a byte offset: word 7, second half, is byte 30.
std::size_t offset_of(WordLocation location) {
  return location.address.word * word_size + (location.second_half ? 2 : 0);
}

// Every Write unit of the zone, in address order, with whether `wanted` asks for it.
template <class Wanted>
std::vector<ConfigWrite> units_of(const ConfigZone::Bytes& to, Wanted wanted) {
  // At most 13 units result: words 4 to 7, block 1, words 16 to 23 without word 21, and block 3.
  // Sizes are 4 or 32 bytes, the two that Write tells apart.
  std::vector<ConfigWrite> writes;
  const auto add = [&](std::size_t first, std::size_t size) {
    if (!wanted(first, size)) return;
    const auto* const begin = to.begin() + static_cast<std::ptrdiff_t>(first);
    // Units are addressed by word even when they are whole blocks, so block 1 at byte 32 becomes
    // word 8.
    writes.push_back({static_cast<std::uint16_t>(first / word_size),
                      {begin, begin + static_cast<std::ptrdiff_t>(size)}});
  };
  // Block 0 holds the read-only bytes, so it is written word by word.
  for (std::size_t at = first_writable; at < block_size; at += word_size) add(at, word_size);
  add(block_size, block_size);
  // Block 2 holds bytes that only UpdateExtra and Lock change: words, and never that one.
  for (std::size_t at = 2 * block_size; at < 3 * block_size; at += word_size) {
    if (at != extra_word) add(at, word_size);
  }
  add(3 * block_size, block_size);
  return writes;
}

}  // namespace

std::string WordDifference::describe() const {
  return fmt::format("slot {} {} configuration word is 0x{:04x}, not 0x{:04x}", slot, word, found,
                     wanted);
}

// Two slots share a word, the odd one in the second half. Slot 5 is at byte 20 + 10 = 30, so word
// 7, second half. Parity picks the half only because the table starts on a word boundary.
std::optional<WordLocation> ConfigZone::slot_config_location(std::uint8_t slot) {
  if (slot > max_slot) return std::nullopt;
  const auto byte = static_cast<std::uint16_t>(slot_words_first + std::size_t{slot} * 2);
  return WordLocation{Address::config(static_cast<std::uint16_t>(byte / word_size)),
                      (slot % 2) == 1};
}

// Same scheme from byte 96: slot 5 is at byte 106, so word 26, second half.
std::optional<WordLocation> ConfigZone::key_config_location(std::uint8_t slot) {
  if (slot > max_slot) return std::nullopt;
  const auto byte = static_cast<std::uint16_t>(key_words_first + std::size_t{slot} * 2);
  return WordLocation{Address::config(static_cast<std::uint16_t>(byte / word_size)),
                      (slot % 2) == 1};
}

// Looks at one lock byte only, so an image holding just the locks word is enough, as in
// Ecc::get_locked.
bool ConfigZone::locked(Zone zone) const {
  return bytes_[zone == Zone::Config ? config_lock_byte : data_lock_byte] == locked_value;
}

// Joins bytes 0-3 and 8-12 into 9 bytes, skipping the revision between them.
std::vector<std::uint8_t> ConfigZone::serial() const {
  std::vector<std::uint8_t> serial(bytes_.begin() + serial_first, bytes_.begin() + revision_first);
  serial.insert(serial.end(), bytes_.begin() + serial_second, bytes_.begin() + serial_second + 5);
  return serial;
}

std::array<std::uint8_t, 4> ConfigZone::revision() const {
  return {bytes_[revision_first], bytes_[revision_first + 1], bytes_[revision_first + 2],
          bytes_[revision_first + 3]};
}

// A ChipMode bit decides which byte holds the address. The stored byte has the 7-bit address in
// its upper bits, so 0xC0 gives 0x60.
std::uint8_t ConfigZone::i2c_address() const {
  const bool user_extra = (bytes_[chip_mode_byte] & chip_mode_user_extra_address) != 0;
  return static_cast<std::uint8_t>(
      bytes_[user_extra ? user_extra_address_byte : i2c_address_byte] >> 1);
}

bool ConfigZone::long_watchdog() const {
  return (bytes_[chip_mode_byte] & chip_mode_long_watchdog) != 0;
}

std::uint8_t ConfigZone::clock_divider() const {
  return bytes_[chip_mode_byte] & chip_mode_clock_divider;
}

// The byte at the lower offset becomes the high half: 0x83 followed by 0x20 reads as 0x8320. A
// location outside the zone throws.
std::uint16_t ConfigZone::word(WordLocation location) const {
  const std::size_t at = offset_of(location);
  return static_cast<std::uint16_t>((bytes_.at(at) << 8) | bytes_.at(at + 1));
}

// Must keep the byte order of word, or values would not read back as they were set.
void ConfigZone::set_word(WordLocation location, std::uint16_t value) {
  const std::size_t at = offset_of(location);
  bytes_.at(at) = static_cast<std::uint8_t>(value >> 8);
  bytes_.at(at + 1) = static_cast<std::uint8_t>(value & 0xFF);
}

// A slot above max_slot has no location, and value() then throws; callers check the range first or
// loop within it.
SlotConfig ConfigZone::slot_config(std::uint8_t slot) const {
  return SlotConfig(word(slot_config_location(slot).value()));
}

KeyConfig ConfigZone::key_config(std::uint8_t slot) const {
  return KeyConfig(word(key_config_location(slot).value()));
}

void ConfigZone::apply(const ConfigWrite& write) {
  const std::size_t first = write.word * word_size;
  // Cuts off whatever would run past the end of the zone. The inner min keeps the unsigned
  // subtraction from wrapping when the write starts beyond the end.
  const std::size_t count = std::min(write.bytes.size(), size - std::min(first, size));
  std::copy_n(write.bytes.begin(), count, bytes_.begin() + static_cast<std::ptrdiff_t>(first));
}

// Changes only the slot and key words of a copy; all other bytes stay as found, so writes_to a
// provisioned image touches nothing but units holding those words.
ConfigZone ConfigZone::provisioned() const {
  ConfigZone target = *this;
  for (std::uint8_t s = 0; s <= max_slot; ++s) {
    target.set_word(*slot_config_location(s), SlotConfig::default_value().value());
    target.set_word(*key_config_location(s), KeyConfig::default_value().value());
  }
  return target;
}

int ConfigZone::slots_as_provisioned() const {
  const ConfigZone wanted = provisioned();
  int count = 0;
  for (std::uint8_t s = 0; s <= max_slot; ++s) {
    // A slot counts only when both its words match.
    if (slot_config(s) == wanted.slot_config(s) && key_config(s) == wanted.key_config(s)) ++count;
  }
  return count;
}

// Goes by slot, slot word before key word, so the lowest differing slot is reported even if a key
// word of a later slot differs too.
std::optional<WordDifference> ConfigZone::first_word_difference(const ConfigZone& wanted) const {
  for (std::uint8_t s = 0; s <= max_slot; ++s) {
    const auto found_slot = slot_config(s).value();
    const auto wanted_slot = wanted.slot_config(s).value();
    if (found_slot != wanted_slot) return WordDifference{s, "slot", found_slot, wanted_slot};
    const auto found_key = key_config(s).value();
    const auto wanted_key = wanted.key_config(s).value();
    if (found_key != wanted_key) return WordDifference{s, "key", found_key, wanted_key};
  }
  return std::nullopt;
}

// A unit is sent whole if any byte in it differs: one changed byte in block 1 costs a 32-byte
// write. Differences in bytes 0-15 or in the extra word yield no write.
std::vector<ConfigWrite> ConfigZone::writes_to(const ConfigZone& to) const {
  return units_of(to.bytes_, [&](std::size_t first, std::size_t size) {
    const auto begin = static_cast<std::ptrdiff_t>(first);
    const auto end = static_cast<std::ptrdiff_t>(first + size);
    return !std::equal(bytes_.begin() + begin, bytes_.begin() + end, to.bytes_.begin() + begin);
  });
}

// Lists the units that overlap slot or key words, whether or not they differ from anything: words
// 5, 6 and 7, block 1 and block 3. Block 1 also carries bytes 52-63, which are not slot words.
std::vector<ConfigWrite> ConfigZone::word_writes() const {
  return units_of(bytes_, [](std::size_t first, std::size_t size) {
    const std::size_t end = first + size;
    const bool slot_words = first < slot_words_end && end > slot_words_first;
    const bool key_words = end > key_words_first;
    return slot_words || key_words;
  });
}

}  // namespace secure_element
