/*
 * Turns hex text and plain strings into byte vectors and back, so that tests can state keys,
 * messages and signatures as literals and compare results as readable text. It also holds the
 * P-256 numbers from which the tests build their edge cases.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <botan/hex.h>

namespace keys::test_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) { return Botan::hex_decode(std::string(text)); }

// Takes a container with data() and size() over bytes. The false asks for lowercase digits, which
// the expected literals use and a text comparison needs.
template <class Container>
std::string to_hex(const Container& bytes) {
  return Botan::hex_encode(bytes.data(), bytes.size(), false);
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The first argument is a copy, so the caller's vector stays as it was.
inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// P-256 constants, big-endian hex.
inline constexpr std::string_view p256_p =
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
inline constexpr std::string_view p256_n =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
inline constexpr std::string_view p256_gx =
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
inline constexpr std::string_view p256_gy =
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// p - Gy: the y of -G.
inline constexpr std::string_view p256_neg_gy =
    "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";

}  // namespace keys::test_support
