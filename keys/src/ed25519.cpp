/*
 * Makes, loads, stores and signs with Ed25519 key pairs, each held as one 64-byte secret: private
 * key first, public key after it. A new pair draws 32 random bytes and goes through the same
 * expansion as a given private key; a stored pair is split, and its public half must decode to a
 * point. The bytes after the tag in to_vec are what from_bytes reads back.
 */
#include "keys/ed25519.hpp"

#include <algorithm>
#include <exception>

#include <botan/sodium.h>

#include "fatal.hpp"

namespace keys::ed25519 {

Keypair Keypair::from_private_key(Network network,
                                  std::span<const std::uint8_t, 32> private_key) {
  // The signer takes private key || public key; both halves live in the scrubbed storage.
  SecretBytes<64> secret;
  std::array<std::uint8_t, 32> public_bytes{};
  Botan::Sodium::crypto_sign_ed25519_seed_keypair(public_bytes.data(), secret.data().data(),
                                                  private_key.data());
  auto public_key = PublicKey::from_bytes(public_bytes);
  // A point derived from a private key always decodes.
  return Keypair(keys::PublicKey(network, *public_key), std::move(secret));
}

Keypair Keypair::generate(Network network, Botan::RandomNumberGenerator& rng) {
  SecretBytes<32> private_key;
  try {
    const auto bytes = private_key.data();
    rng.randomize(bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    // Going on could make a key from bytes that were not filled with random data.
    detail::fatal(std::string("the random source failed while generating an Ed25519 key: ") +
                  e.what());
  }
  return from_private_key(network, private_key.view());
}

Result<Keypair> Keypair::from_bytes(Network network, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 64) {
    return std::unexpected(Error::signature(
        SignatureError::with_reason(reason_keypair_length, error_kind::Kind::BadKeyFile)));
  }
  auto public_key = PublicKey::from_bytes(bytes.last(32));
  if (!public_key) return std::unexpected(public_key.error());
  // The public half is taken as stored, not recomputed from the private half.
  SecretBytes<64> secret(bytes.first<64>());
  return Keypair(keys::PublicKey(network, *public_key), std::move(secret));
}

std::array<std::uint8_t, 64> Keypair::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  // The call reports the length here; a detached Ed25519 signature is always 64 bytes, so it goes
  // unread.
  unsigned long long length = 0;
  Botan::Sodium::crypto_sign_ed25519_detached(signature.data(), &length, message.data(),
                                              message.size(), secret_.view().data());
  return signature;
}

Botan::secure_vector<std::uint8_t> Keypair::to_vec() const {
  Botan::secure_vector<std::uint8_t> out;
  // One tag byte and 64 key bytes, reserved at once so that growing does not copy the secret to
  // another buffer.
  out.reserve(65);
  out.push_back(tag_byte(key_tag()));
  out.insert(out.end(), secret_.view().begin(), secret_.view().end());
  return out;
}

// The view points into this key pair's storage and must not outlive it.
std::span<const std::uint8_t, 32> Keypair::private_key() const {
  return secret_.view().first<32>();
}

}  // namespace keys::ed25519
