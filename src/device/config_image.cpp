#include "tarnwick/device/config_image.hpp"

#include <algorithm>
#include <secure_element/key_config.hpp>
#include <secure_element/slot_config.hpp>

namespace tarnwick::ecc {
namespace {

// The zone's layout, in bytes.
constexpr std::size_t first_writable = 16;      // 0-15: serial number, revision, fixed options
constexpr std::size_t block_size = 32;
constexpr std::size_t word_size = 4;
constexpr std::size_t extra_bytes_word = 84;    // 84-87: UserExtra, its address, the two locks
constexpr std::size_t slot_words_first = 20;   // slot configuration words: bytes 20-51
constexpr std::size_t slot_words_end = 52;
constexpr std::size_t key_words_first = 96;     // key configuration words: bytes 96-127

void put_word(ConfigZone& zone, const secure_element::WordLocation& location,
              std::uint16_t value) {
  const std::size_t offset = location.address.word * word_size + (location.second_half ? 2 : 0);
  // The first byte on the chip is the high byte of the word.
  zone[offset] = static_cast<std::uint8_t>(value >> 8);
  zone[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Every Write unit of the zone, in address order, with whether `wanted` asks for it.
template <class Wanted>
std::vector<ConfigWrite> writes_of(const ConfigZone& to, Wanted wanted) {
  std::vector<ConfigWrite> writes;
  const auto add = [&](std::size_t first, std::size_t size) {
    if (!wanted(first, size)) return;
    const auto begin = to.begin() + static_cast<std::ptrdiff_t>(first);
    writes.push_back({static_cast<std::uint16_t>(first / word_size),
                      {begin, begin + static_cast<std::ptrdiff_t>(size)}});
  };
  // Block 0 holds the read-only bytes, so it is written word by word.
  for (std::size_t at = first_writable; at < block_size; at += word_size) add(at, word_size);
  add(block_size, block_size);
  // Block 2 holds bytes that only UpdateExtra and Lock change: words, and never that one.
  for (std::size_t at = 2 * block_size; at < 3 * block_size; at += word_size) {
    if (at != extra_bytes_word) add(at, word_size);
  }
  add(3 * block_size, block_size);
  return writes;
}

}  // namespace

ConfigZone target_image(const ConfigZone& zone) {
  ConfigZone target = zone;
  const auto slot_config = secure_element::SlotConfig::default_value().value();
  const auto key_config = secure_element::KeyConfig::default_value().value();
  for (std::uint8_t s = 0; s <= secure_element::max_slot; ++s) {
    put_word(target, *secure_element::SlotConfig::location(s), slot_config);
    put_word(target, *secure_element::KeyConfig::location(s), key_config);
  }
  return target;
}

std::vector<ConfigWrite> image_writes(const ConfigZone& from, const ConfigZone& to) {
  return writes_of(to, [&](std::size_t first, std::size_t size) {
    const auto begin = static_cast<std::ptrdiff_t>(first);
    const auto end = static_cast<std::ptrdiff_t>(first + size);
    return !std::equal(from.begin() + begin, from.begin() + end, to.begin() + begin);
  });
}

std::vector<ConfigWrite> word_writes(const ConfigZone& to) {
  return writes_of(to, [](std::size_t first, std::size_t size) {
    const std::size_t end = first + size;
    const bool slot_words = first < slot_words_end && end > slot_words_first;
    const bool key_words = end > key_words_first;
    return slot_words || key_words;
  });
}

}  // namespace tarnwick::ecc
