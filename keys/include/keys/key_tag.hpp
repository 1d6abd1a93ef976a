#pragma once

#include <cstdint>
#include <string_view>

namespace keys {

// Network a key belongs to: Main for keys of units in the field, Test for test networks. Its
// nibble in the tag byte: Main 0, Test 1.
enum class Network { Main, Test };

// Key algorithm. The default is Ed25519. Its nibble in the tag byte numbers the types the other way
// round (EccCompact 0, Ed25519 1); that nibble is a file and string format.
enum class KeyType { Ed25519, EccCompact };

// Network and key type of a key; the default is (Main, Ed25519).
struct KeyTag {
  Network network{};
  KeyType key_type{};

  bool operator==(const KeyTag&) const = default;
};

// "main" / "test".
std::string_view to_string(Network network);
// "ed25519" / "ecc_compact".
std::string_view to_string(KeyType key_type);

// Nibble values as written in the tag byte.
std::uint8_t network_nibble(Network network);
std::uint8_t type_nibble(KeyType key_type);

// The tag byte: network nibble in bits 7..4, type nibble in bits 3..0 (0x00, 0x01, 0x10 or 0x11).
std::uint8_t tag_byte(KeyTag tag);

}  // namespace keys
