#include "keys/key_tag.hpp"

namespace keys {

std::string_view to_string(Network network) {
  return network == Network::Test ? "test" : "main";
}

std::string_view to_string(KeyType key_type) {
  return key_type == KeyType::EccCompact ? "ecc_compact" : "ed25519";
}

std::uint8_t network_nibble(Network network) { return network == Network::Test ? 1 : 0; }

// Not the declaration order: the nibble is a stored format.
std::uint8_t type_nibble(KeyType key_type) { return key_type == KeyType::EccCompact ? 0 : 1; }

std::uint8_t tag_byte(KeyTag tag) {
  return static_cast<std::uint8_t>(network_nibble(tag.network) << 4 | type_nibble(tag.key_type));
}

}  // namespace keys
