// Signature verification from any bytes, against a fixed key and message of each type (the RFC
// 6979 A.2.5 P-256 key with "sample", the RFC 8032 test 1 Ed25519 key with the empty message).
// Only strict DER is read, and it re-encodes to the very same bytes; the only P-256 signatures
// that verify are the known one and its (r, n - s) twin, the only Ed25519 one the known one.
// Anything else accepted would be a forgery.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "keys/ecc_compact.hpp"
#include "keys/public_key.hpp"

using namespace keys;

namespace {

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

const std::vector<std::uint8_t> p256_point =
    hex("0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const std::vector<std::uint8_t> sample_rs =
    hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
        "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
const std::vector<std::uint8_t> sample_twin_rs =
    hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
        "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9");
const std::vector<std::uint8_t> ed25519_public =
    hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::vector<std::uint8_t> ed25519_test1 =
    hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590"
        "a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

void check_p256(std::span<const std::uint8_t> signature) {
  static const auto key = ecc_compact::PublicKey::from_bytes(p256_point);
  FUZZ_CHECK(key.has_value());
  static constexpr std::array<std::uint8_t, 6> message{'s', 'a', 'm', 'p', 'l', 'e'};
  const auto parsed = ecc_compact::Signature::from_der(signature);
  if (parsed) {
    const auto der = parsed->to_vec();
    FUZZ_CHECK(std::equal(der.begin(), der.end(), signature.begin(), signature.end()));
    const auto rs = parsed->to_rs();
    FUZZ_CHECK(ecc_compact::Signature::from_rs(rs) == parsed);
  }
  const auto verified = key->verify(message, signature);
  if (verified) {
    FUZZ_CHECK(parsed.has_value());
    const auto rs = parsed->to_rs();
    FUZZ_CHECK(std::equal(rs.begin(), rs.end(), sample_rs.begin(), sample_rs.end()) ||
               std::equal(rs.begin(), rs.end(), sample_twin_rs.begin(), sample_twin_rs.end()));
  } else {
    FUZZ_CHECK(verified.error().kind() == Error::Kind::Signature);
  }
}

void check_ed25519(std::span<const std::uint8_t> signature) {
  static const auto key = ed25519::PublicKey::from_bytes(ed25519_public);
  FUZZ_CHECK(key.has_value());
  const auto verified = key->verify({}, signature);
  if (verified) {
    FUZZ_CHECK(
        std::equal(signature.begin(), signature.end(), ed25519_test1.begin(), ed25519_test1.end()));
  } else {
    FUZZ_CHECK(verified.error().kind() == Error::Kind::Signature);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> signature(data, size);
  check_p256(signature);
  check_ed25519(signature);
  return 0;
}
