#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <botan/rng.h>
#include <botan/secmem.h>

#include "keys/error.hpp"
#include "keys/key_tag.hpp"
#include "keys/public_key.hpp"
#include "keys/secret.hpp"
#include "keys/shared_secret.hpp"

namespace Botan {
class ECDSA_PrivateKey;
class PK_Signer;
}

namespace keys::ecc_compact {

// An ECDSA signature (r, s), each a 32-byte big-endian scalar in [1, n-1].
class Signature {
 public:
  // r || s, 64 bytes; nullopt for any other length or a scalar outside [1, n-1].
  static std::optional<Signature> from_rs(std::span<const std::uint8_t> r_s);
  // Strict DER ECDSA-Sig-Value: SEQUENCE { INTEGER r, INTEGER s }, definite short lengths, minimal
  // non-negative INTEGERs, scalars in [1, n-1], nothing after the SEQUENCE. nullopt otherwise.
  static std::optional<Signature> from_der(std::span<const std::uint8_t> der);

  const std::array<std::uint8_t, 32>& r() const { return r_; }
  const std::array<std::uint8_t, 32>& s() const { return s_; }
  // r || s.
  std::array<std::uint8_t, 64> to_rs() const;

  // DER form, 8 to 72 bytes, each INTEGER in its shortest form.
  std::vector<std::uint8_t> to_vec() const;

  bool operator==(const Signature&) const = default;

 private:
  Signature(const std::array<std::uint8_t, 32>& r, const std::array<std::uint8_t, 32>& s)
      : r_(r), s_(s) {}
  std::array<std::uint8_t, 32> r_;
  std::array<std::uint8_t, 32> s_;
};

// A software P-256 key pair. The scalar d (1 <= d < n) lives only in wiped storage: a copy in
// secret storage scrubbed on release, and Botan's key object and signer (secure buffers that Botan
// scrubs when it frees them). The signer is built once, with the key pair, and serves every
// signature. Move-only; a moved-from key pair holds nothing and must only be destroyed or assigned
// to. Not for signing from two threads at once: the signer keeps state between signatures.
class Keypair {
 public:
  // Draws d from 32-byte big-endian candidates until one lies in [1, n-1] and d*G is compactable;
  // never negates. A failing random source stops the program with a diagnostic.
  static Keypair generate(Network network, Botan::RandomNumberGenerator& rng);

  // d as 32 big-endian bytes; EccCompact error unless exactly 32 bytes with 1 <= d < n. The public
  // point d*G is not required to be compactable.
  static Result<Keypair> from_secret(Network network, std::span<const std::uint8_t> secret);

  Keypair(Keypair&&) noexcept;
  Keypair& operator=(Keypair&& other) noexcept;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair();

  Network network() const { return public_key_.network(); }
  KeyTag key_tag() const { return KeyTag{network(), KeyType::EccCompact}; }
  // Alternative EccCompact, same network.
  const keys::PublicKey& public_key() const { return public_key_; }

  // ECDSA P-256, SHA-256 of the whole message, RFC 6979 nonce (HMAC-SHA-256), s not normalised.
  Result<Signature> try_sign(std::span<const std::uint8_t> message) const;
  // The DER form of try_sign.
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

  // x coordinate of d*Q_peer, 32 bytes. InvalidCurve unless the peer is an ecc_compact key.
  Result<SharedSecret> ecdh(const keys::PublicKey& peer) const;

  // Key bytes: tag byte (0x00 main, 0x10 test), then d as 32 big-endian bytes.
  Botan::secure_vector<std::uint8_t> to_vec() const;

  // The 32-byte scalar, for callers that store it themselves.
  std::span<const std::uint8_t, 32> secret() const { return secret_.view(); }

 private:
  Keypair(keys::PublicKey public_key, SecretBytes<32> secret,
          std::unique_ptr<Botan::ECDSA_PrivateKey> key);

  keys::PublicKey public_key_;
  SecretBytes<32> secret_;
  std::unique_ptr<Botan::ECDSA_PrivateKey> key_;
  // Refers to *key_, so it is declared after it and goes first.
  std::unique_ptr<Botan::PK_Signer> signer_;
};

}  // namespace keys::ecc_compact
