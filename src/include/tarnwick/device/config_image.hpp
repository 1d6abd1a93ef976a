#pragma once

#include <array>
#include <cstdint>
#include <vector>

// The configuration zone as provisioning wants it, and the Writes that bring a chip there.
namespace tarnwick::ecc {

// The 128 bytes of the chip's configuration zone.
using ConfigZone = std::array<std::uint8_t, 128>;

// One Write to the configuration zone: 4 bytes at a word, or a whole 32-byte block.
struct ConfigWrite {
  std::uint16_t word;               // block * 8 + word in the block: the Write's address
  std::vector<std::uint8_t> bytes;  // 4 or 32

  friend bool operator==(const ConfigWrite&, const ConfigWrite&) = default;
};

// `zone` with the default slot configuration word (0x9720) and key configuration word (0x3300) in
// all 16 slots; every other byte as it is in `zone`.
ConfigZone target_image(const ConfigZone& zone);

// The Writes that turn a chip holding `from` into one holding `to`, in address order: in block 0
// one 4-byte Write per word of bytes 16-31 that differs; one 32-byte Write for block 1 and for
// block 3 when any of their bytes differs; in block 2 one 4-byte Write per differing word except
// bytes 84-87. Bytes 0-15 and 84-87 are never written (Write cannot change them), so `to` must
// hold them as `from` does.
std::vector<ConfigWrite> image_writes(const ConfigZone& from, const ConfigZone& to);

// The Writes of image_writes for every part of `to` that holds a slot's configuration words, the
// same or not: what a chip whose configuration zone is locked is asked, so that it refuses.
std::vector<ConfigWrite> word_writes(const ConfigZone& to);

}  // namespace tarnwick::ecc
