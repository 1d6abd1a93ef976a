#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <botan/rng.h>
#include <botan/secmem.h>

#include "keys/ecc608.hpp"
#include "keys/ecc_compact.hpp"
#include "keys/ed25519.hpp"
#include "keys/error.hpp"
#include "keys/key_tag.hpp"
#include "keys/public_key.hpp"
#include "keys/shared_secret.hpp"
#include "keys/tpm.hpp"

namespace keys {

// Any key pair: software Ed25519, software P-256, or a P-256 key held in a chip slot or a TPM. Move-only;
// secret material is wiped when the key pair is released.
class Keypair {
 public:
  using Repr =
      std::variant<ed25519::Keypair, ecc_compact::Keypair, ecc608::Keypair, tpm2::Keypair>;

  Keypair(ed25519::Keypair keypair) : repr_(std::move(keypair)) {}      // NOLINT
  Keypair(ecc_compact::Keypair keypair) : repr_(std::move(keypair)) {}  // NOLINT
  Keypair(ecc608::Keypair keypair) : repr_(std::move(keypair)) {}       // NOLINT
  Keypair(tpm2::Keypair keypair) : repr_(std::move(keypair)) {}         // NOLINT

  // A new software key pair of the tag's type and network.
  static Keypair generate(KeyTag tag, Botan::RandomNumberGenerator& rng);
  // The same from the operating system's random source.
  static Keypair generate(KeyTag tag);

  // Reads key bytes:
  //   empty                                      Decode / MissingType
  //   type nibble not 0/1, network nibble not 0/1 Decode / Type(whole tag byte)
  //   P-256: bytes 1..32 not exactly 32 bytes, d = 0 or d >= n  EccCompact
  //   Ed25519: bytes 1..64 not exactly 64 bytes  Signature ("Keypair must be 64 bytes in length")
  //   Ed25519: public half not a curve point     Signature ("Cannot decompress Edwards point")
  // Bytes after the key material are ignored.
  static Result<Keypair> try_from(std::span<const std::uint8_t> key_bytes);

  // A chip or TPM key pair reports type EccCompact.
  KeyTag key_tag() const;
  const PublicKey& public_key() const;

  // Ed25519: 64 bytes R || S. P-256 (software, chip or TPM): DER (r, s). Chip failures are
  // Signature errors (see ecc608::Keypair::try_sign), TPM failures Tpm errors.
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

  // Shared secret with an ecc_compact peer. InvalidCurve for an Ed25519 key pair or a peer that is
  // not ecc_compact.
  Result<SharedSecret> ecdh(const PublicKey& peer) const;

  // Key bytes (33 for P-256, 65 for Ed25519). A chip or TPM key pair has none: asking for them stops the
  // program with "not supported".
  Botan::secure_vector<std::uint8_t> to_vec() const;

  const Repr& repr() const { return repr_; }

 private:
  Repr repr_;
};

}  // namespace keys
