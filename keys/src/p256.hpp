#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/rng.h>

namespace keys::p256 {

// The NIST P-256 group (Botan's "secp256r1"), built once.
const Botan::EC_Group& group();
const Botan::BigInt& p();
const Botan::BigInt& n();

// 1 <= v < n, for v as 32 big-endian bytes. Compares bytes: no big-integer copy of a secret.
bool is_scalar(std::span<const std::uint8_t, 32> v);

// v as 32 big-endian bytes. Precondition: v < 2^256.
std::array<std::uint8_t, 32> to_bytes(const Botan::BigInt& v);

// Process-wide operating-system random source, for blinding only: every output that is kept
// (signatures, shared secrets) is deterministic.
Botan::RandomNumberGenerator& system_rng();

}  // namespace keys::p256
