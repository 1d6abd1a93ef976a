// Releasing a key pair must leave none of its secret bytes in the memory it occupied. Each key pair
// is built inside a buffer the test owns, destroyed there, and the buffer searched afterwards.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <span>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "keys/keypair.hpp"

namespace keys {
namespace {

using namespace keys::test_support;

// A secret whose bytes are unlikely to occur anywhere else in the object.
const Bytes p256_secret = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
const Bytes ed25519_secret = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

bool contains(std::span<const std::byte> memory, const Bytes& needle) {
  const auto as_bytes = std::as_bytes(std::span(needle));
  return std::search(memory.begin(), memory.end(), as_bytes.begin(), as_bytes.end()) !=
         memory.end();
}

// Moves `keypair` into the owned buffer, checks the secret is there (so the search can see it),
// destroys it in place and checks the secret is gone. Also checks the moved-from source let go.
template <class K>
void expect_wiped_on_release(K&& keypair, const Bytes& secret) {
  const auto source = std::as_bytes(std::span(reinterpret_cast<const std::byte*>(&keypair), sizeof(K)));
  alignas(K) std::byte storage[sizeof(K)];
  K* placed = new (storage) K(std::move(keypair));
  EXPECT_FALSE(contains(source, secret)) << "the moved-from key pair still holds the secret";
  ASSERT_TRUE(contains(storage, secret)) << "secret not held inline; this test cannot see it";
  std::destroy_at(placed);
  EXPECT_FALSE(contains(storage, secret)) << "secret left behind after release";
}

TEST(SecretWipe, P256KeyPairScrubsItsScalarWhenReleased) {
  auto keypair = ecc_compact::Keypair::from_secret(Network::Main, p256_secret);
  ASSERT_TRUE(keypair.has_value());
  expect_wiped_on_release(std::move(*keypair), p256_secret);
}

TEST(SecretWipe, Ed25519KeyPairScrubsItsPrivateKeyWhenReleased) {
  const auto keypair = ed25519::Keypair::from_private_key(
      Network::Main, std::span<const std::uint8_t, 32>(ed25519_secret.data(), 32));
  auto copy = ed25519::Keypair::from_private_key(
      Network::Main, std::span<const std::uint8_t, 32>(ed25519_secret.data(), 32));
  expect_wiped_on_release(std::move(copy), ed25519_secret);
  EXPECT_EQ(to_hex(keypair.private_key()), to_hex(ed25519_secret));
}

TEST(SecretWipe, KeyPairUnionScrubsWhicheverKeyItHolds) {
  auto p256 = Keypair::try_from(concat(hex("00"), p256_secret));
  ASSERT_TRUE(p256.has_value());
  expect_wiped_on_release(std::move(*p256), p256_secret);

  auto ed = Keypair::try_from(concat(concat(hex("01"), ed25519_secret),
                                     hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
  ASSERT_TRUE(ed.has_value());
  expect_wiped_on_release(std::move(*ed), ed25519_secret);
}

}  // namespace
}  // namespace keys
