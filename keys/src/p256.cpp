/*
 * Supplies the P-256 group and its constants, checks that 32 bytes are a usable scalar, and
 * converts big integers to fixed-width bytes.
 */
#include "p256.hpp"

#include <algorithm>

#include <botan/system_rng.h>

namespace keys::p256 {

const Botan::EC_Group& group() {
  // Built on the first call; the language makes that initialization thread-safe.
  static const Botan::EC_Group g("secp256r1");
  return g;
}

const Botan::BigInt& p() { return group().get_p(); }
const Botan::BigInt& n() { return group().get_order(); }

bool is_scalar(std::span<const std::uint8_t, 32> v) {
  // The P-256 group order n, big-endian.
  static constexpr std::array<std::uint8_t, 32> order = {
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63,
      0x25, 0x51};
  const bool zero = std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
  // Both sides are big-endian and 32 bytes long, so byte order is numeric order: n - 1 passes and
  // n does not.
  return !zero && std::lexicographical_compare(v.begin(), v.end(), order.begin(), order.end());
}

std::array<std::uint8_t, 32> to_bytes(const Botan::BigInt& v) {
  std::array<std::uint8_t, 32> out{};
  // Pads on the left: 1 becomes 31 zero bytes and then 0x01.
  v.binary_encode(out.data(), out.size());
  return out;
}

Botan::RandomNumberGenerator& system_rng() { return Botan::system_rng(); }

}  // namespace keys::p256
