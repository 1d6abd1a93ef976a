// Releasing a key pair must leave none of its secret bytes behind: not in the key pair object, and
// not in the secret-storage slot that held them. Each key pair is moved into a buffer the test
// owns, destroyed there, and both the buffer and the slot searched afterwards.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <variant>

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

const std::uint8_t* secret_of(const ecc_compact::Keypair& k) { return k.secret().data(); }
const std::uint8_t* secret_of(const ed25519::Keypair& k) { return k.private_key().data(); }
const std::uint8_t* secret_of(const ecc608::Keypair&) { return nullptr; }
const std::uint8_t* secret_of(const tpm2::Keypair&) { return nullptr; }
const std::uint8_t* secret_of(const Keypair& k) {
  return std::visit([](const auto& alt) { return secret_of(alt); }, k.repr());
}

// Moves `keypair` into the owned buffer and checks that neither object holds the secret itself,
// that its slot does, and that the slot is scrubbed once the key pair is destroyed in place.
template <class K>
void expect_wiped_on_release(K&& keypair, const Bytes& secret) {
  const auto source =
      std::as_bytes(std::span(reinterpret_cast<const std::byte*>(&keypair), sizeof(K)));
  alignas(K) std::byte storage[sizeof(K)];
  K* placed = new (storage) K(std::move(keypair));
  EXPECT_FALSE(contains(source, secret)) << "the moved-from key pair holds the secret";
  EXPECT_FALSE(contains(storage, secret)) << "the key pair holds a copy outside secret storage";
  const auto* slot_start = secret_of(*placed);
  ASSERT_NE(slot_start, nullptr);
  const auto slot = std::as_bytes(std::span(slot_start, secret_storage::slot_size));
  ASSERT_TRUE(contains(slot, secret)) << "secret not in its slot; this test cannot see it";
  std::destroy_at(placed);
  // The slot stays mapped after release (pages are kept for reuse), so it can be read here.
  EXPECT_FALSE(contains(slot, secret)) << "secret left behind after release";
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
  // Releasing one key pair leaves another with the same secret intact.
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

TEST(SecretWipe, MoveAssignmentScrubsTheSecretItReplaces) {
  auto target = ecc_compact::Keypair::from_secret(Network::Main, p256_secret);
  auto other = ecc_compact::Keypair::from_secret(Network::Test, Bytes(32, 0x01));
  ASSERT_TRUE(target.has_value() && other.has_value());
  const auto slot = std::as_bytes(std::span(secret_of(*target), secret_storage::slot_size));
  ASSERT_TRUE(contains(slot, p256_secret));
  *target = std::move(*other);
  EXPECT_FALSE(contains(slot, p256_secret)) << "the replaced scalar is still in its slot";
  EXPECT_EQ(target->network(), Network::Test);
  // The signer moved with its key: signing still works after the assignment.
  EXPECT_TRUE(target->sign(Bytes{1, 2, 3}).has_value());
}

}  // namespace
}  // namespace keys
