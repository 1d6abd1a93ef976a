#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <botan/point_gfp.h>

#include "keys/error.hpp"
#include "keys/key_tag.hpp"

namespace keys {

namespace ecc_compact {

// A point of NIST P-256 in affine coordinates, never the point at infinity. Decoding and key
// generation only produce compactable points; a key pair read from key bytes may hold one that is
// not (its public key bytes are still its x coordinate).
class PublicKey {
 public:
  // Decodes public key bytes:
  //  - 33 bytes: bytes 1..32 are x (big-endian), byte 0 is not examined; the compactable point with
  //    that x. x >= p or no square root: Decode / NotCompact.
  //  - 65 bytes starting with 0x04: uncompressed SEC1 X || Y. Not on the curve or not compactable:
  //    Decode / NotCompact.
  //  - anything else (empty, other lengths, other first byte): EccCompact.
  static Result<PublicKey> from_bytes(std::span<const std::uint8_t> bytes);

  // Wraps a point computed by the caller. Precondition: on the curve and not the point at infinity.
  static PublicKey from_point(const Botan::PointGFp& point);

  // y <= p - y, for the affine y in [0, p).
  bool is_compactable() const;

  // The 32 public key bytes: x, big-endian.
  std::array<std::uint8_t, 32> to_bytes() const;
  // 0x04 || X || Y.
  std::array<std::uint8_t, 65> to_uncompressed() const;

  const Botan::PointGFp& point() const { return point_; }

  // ECDSA P-256 / SHA-256 over a strict DER signature (SEQUENCE of two INTEGERs, each in [1, n-1],
  // shortest form, nothing after it). No condition on the size of s. Any failure: Signature error
  // without reason.
  Result<void> verify(std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) const;

  bool operator==(const PublicKey& other) const;

  // Botan's point moves by swapping its numbers, which cannot throw, but does not say so; saying
  // it here lets a variant or vector that holds the key move it instead of copying it.
  PublicKey(const PublicKey&) = default;
  PublicKey(PublicKey&&) noexcept = default;
  PublicKey& operator=(const PublicKey&) = default;
  PublicKey& operator=(PublicKey&&) noexcept = default;
  ~PublicKey() = default;

 private:
  explicit PublicKey(Botan::PointGFp point);
  Botan::PointGFp point_;
  // Affine coordinates, big-endian, kept so that printing needs no field inversion.
  std::array<std::uint8_t, 32> x_;
  std::array<std::uint8_t, 32> y_;
};

// Compactability of any affine P-256 point (y <= p - y). Precondition: not the point at infinity.
bool is_compactable(const Botan::PointGFp& point);

}  // namespace ecc_compact

namespace ed25519 {

// An Ed25519 public key: its 32-byte RFC 8032 encoding, known to decode to a curve point.
class PublicKey {
 public:
  // Exactly 32 bytes that decode to a curve point; otherwise a Signature error with the reason
  // "PublicKey must be 32 bytes in length" or "Cannot decompress Edwards point".
  static Result<PublicKey> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, 32>& to_bytes() const { return bytes_; }

  // RFC 8032 Ed25519 (no prehash, no context), ordinary verification. A signature that is not 64
  // bytes, or does not verify: Signature error with the reason
  // "Verification equation was not satisfied".
  Result<void> verify(std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  explicit PublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 32> bytes_;
};

}  // namespace ed25519

// The key proper, one alternative per key type.
using PublicKeyRepr = std::variant<ecc_compact::PublicKey, ed25519::PublicKey>;

// A public key with its network.
class PublicKey {
 public:
  PublicKey(Network network, PublicKeyRepr key) : network_(network), key_(std::move(key)) {}
  PublicKey(Network network, ecc_compact::PublicKey key)
      : network_(network), key_(std::move(key)) {}
  PublicKey(Network network, ed25519::PublicKey key) : network_(network), key_(key) {}

  // Reads a key string back (the inverse of to_string). Errors:
  //   Decode / B58, caused by what is wrong with the Base58Check text: a character that is no
  //     Base58 digit, a checksum that does not match, a version byte other than 0, a payload
  //     that is not 34 bytes
  //   Decode / Type(tag byte)       a tag byte that names no network and key type
  //   Decode / NotCompact           ecc_compact key bytes that are no x coordinate of P-256
  //   Signature ("Cannot decompress Edwards point")   ed25519 key bytes that are no curve point
  static Result<PublicKey> from_string(std::string_view text);

  Network network() const { return network_; }
  KeyType key_type() const;
  KeyTag key_tag() const { return KeyTag{network_, key_type()}; }
  const PublicKeyRepr& repr() const { return key_; }
  // The P-256 key, or nullptr for an Ed25519 key.
  const ecc_compact::PublicKey* ecc_compact() const;
  const ed25519::PublicKey* ed25519() const;

  // The 32 public key bytes (x of the P-256 point, or the Ed25519 encoding).
  std::array<std::uint8_t, 32> key_bytes() const;

  // The key string: Base58Check of 0x00 (version), tag byte, the 32 key bytes and the first 4 bytes
  // of the double SHA-256 of those 34 bytes. Always begins with "1"; "11" for a main-network
  // ecc_compact key. Cannot fail.
  std::string to_string() const;

  // Verifies a signature of the whole message, dispatching on the key type. Failures are Signature
  // errors (with the Ed25519 reasons above; ECDSA failures carry no reason).
  Result<void> verify(std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  Network network_;
  PublicKeyRepr key_;
};

}  // namespace keys
