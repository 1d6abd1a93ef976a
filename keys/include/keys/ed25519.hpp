#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <botan/rng.h>
#include <botan/secmem.h>

#include "keys/error.hpp"
#include "keys/key_tag.hpp"
#include "keys/public_key.hpp"
#include "keys/secret.hpp"
#include "keys/shared_secret.hpp"

namespace keys::ed25519 {

// A software Ed25519 key pair: the 32-byte RFC 8032 private key (seed) and its public key. The
// private key lives only in inline storage that is scrubbed on release.
class Keypair {
 public:
  // 32 bytes from the random source as the private key. A failing random source stops the program
  // with a diagnostic.
  static Keypair generate(Network network, Botan::RandomNumberGenerator& rng);

  // Private key derived into its public key as in RFC 8032. Cannot fail.
  static Keypair from_private_key(Network network, std::span<const std::uint8_t, 32> private_key);

  // 64 bytes: private key then public key. The public half must decode to a curve point; it is not
  // compared with the one the private half yields. Signature error with the reason
  // "Keypair must be 64 bytes in length" or "Cannot decompress Edwards point".
  static Result<Keypair> from_bytes(Network network, std::span<const std::uint8_t> bytes);

  Network network() const { return public_key_.network(); }
  KeyTag key_tag() const { return KeyTag{network(), KeyType::Ed25519}; }
  // Alternative Ed25519, same network.
  const keys::PublicKey& public_key() const { return public_key_; }

  // RFC 8032 Ed25519 of the whole message: 64 bytes, R then S.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  // Key bytes: tag byte (0x01 main, 0x11 test), private key, public key.
  Botan::secure_vector<std::uint8_t> to_vec() const;

  std::span<const std::uint8_t, 32> private_key() const;

 private:
  Keypair(keys::PublicKey public_key, SecretBytes<64> secret)
      : public_key_(std::move(public_key)), secret_(std::move(secret)) {}

  keys::PublicKey public_key_;
  // private key || public key, the layout the signer takes.
  SecretBytes<64> secret_;
};

}  // namespace keys::ed25519
