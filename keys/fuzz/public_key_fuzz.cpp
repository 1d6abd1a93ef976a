// Public keys of both types from any bytes. A P-256 key decodes only to a compactable curve point
// and writes back the x (33-byte form) or the whole point (65-byte form) it came from; an Ed25519
// key keeps its 32 bytes. The key string of either always begins with "1".

#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "keys/public_key.hpp"

using namespace keys;

namespace {

void check_p256(std::span<const std::uint8_t> bytes) {
  const auto key = ecc_compact::PublicKey::from_bytes(bytes);
  if (!key) {
    const Error& e = key.error();
    const bool known_form = bytes.size() == 33 || (bytes.size() == 65 && bytes[0] == 0x04);
    if (known_form) {
      FUZZ_CHECK(e.kind() == Error::Kind::Decode &&
                 e.decode_error()->kind() == DecodeError::Kind::NotCompact);
    } else {
      FUZZ_CHECK(e.kind() == Error::Kind::EccCompact);
    }
    return;
  }
  FUZZ_CHECK(key->is_compactable());
  FUZZ_CHECK(key->point().on_the_curve());
  const auto x = key->to_bytes();
  FUZZ_CHECK(std::equal(x.begin(), x.end(), bytes.begin() + 1));
  const auto point = key->to_uncompressed();
  if (bytes.size() == 65) FUZZ_CHECK(std::equal(point.begin(), point.end(), bytes.begin()));
  const auto again = ecc_compact::PublicKey::from_bytes(point);
  FUZZ_CHECK(again.has_value() && *again == *key);
  const PublicKey full(Network::Main, *key);
  FUZZ_CHECK(full.to_string().starts_with("11"));
}

void check_ed25519(std::span<const std::uint8_t> bytes) {
  const auto key = ed25519::PublicKey::from_bytes(bytes);
  if (!key) {
    FUZZ_CHECK(key.error().kind() == Error::Kind::Signature);
    return;
  }
  FUZZ_CHECK(bytes.size() == 32);
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), key->to_bytes().begin()));
  const PublicKey full(Network::Test, *key);
  FUZZ_CHECK(full.to_string().starts_with("1"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_p256(bytes);
  check_ed25519(bytes);
  // The same bytes with a fixed header, so that the fuzzer reaches the curve arithmetic more often.
  if (size >= 32) check_ed25519(bytes.first(32));
  return 0;
}
