#include "p256.hpp"

#include <botan/system_rng.h>

namespace keys::p256 {

const Botan::EC_Group& group() {
  static const Botan::EC_Group g("secp256r1");
  return g;
}

const Botan::BigInt& p() { return group().get_p(); }
const Botan::BigInt& n() { return group().get_order(); }

bool is_scalar(const Botan::BigInt& v) { return v > 0 && v < n(); }

std::array<std::uint8_t, 32> to_bytes(const Botan::BigInt& v) {
  std::array<std::uint8_t, 32> out{};
  v.binary_encode(out.data(), out.size());
  return out;
}

Botan::RandomNumberGenerator& system_rng() { return Botan::system_rng(); }

}  // namespace keys::p256
