/*
 * Checks key pairs from creation to use: generating them from a random source, writing and reading
 * their bytes, signing, and agreeing on a shared secret. RFC vectors pin the exact signatures, and
 * a scripted random source makes generation repeatable, so that single draws can be told apart.
 * One byte format runs through the tests: a tag byte, then the secret scalar for P-256, or the
 * secret and the public key for Ed25519. to_vec writes that format and try_from reads it, and a
 * table fixes which error each malformed input gives.
 */
#include "keys/keypair.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "scripted_rng.hpp"

namespace keys {
namespace {

using namespace keys::test_support;

// RFC 6979 A.2.5: P-256 private key, signatures with SHA-256.
const std::string rfc6979_d = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const std::string rfc6979_ux = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";

struct Rfc6979Case {
  const char* message;
  const char* r;
  const char* s;
};

// The DER of (r, s), written out by hand: each INTEGER gets a zero byte when its top bit is set.
Bytes der_of(const std::string& r, const std::string& s) {
  // Builds one INTEGER back to front: the value, then its length, then the tag 02, each put before
  // the rest. The loop first drops zero bytes that the shortest form does not need. The first
  // vector's r starts with ef, so its 32 bytes become 33 and the result is 02 21 00 ef..., 35
  // bytes long. The second vector's s starts with 01, stays at 32 bytes and gives 34.
  auto integer = [](const std::string& v) {
    Bytes b = hex(v);
    while (b.size() > 1 && b[0] == 0 && !(b[1] & 0x80)) b.erase(b.begin());
    if (b[0] & 0x80) b.insert(b.begin(), 0x00);
    b.insert(b.begin(), static_cast<std::uint8_t>(b.size()));
    b.insert(b.begin(), 0x02);
    return b;
  };
  Bytes body = concat(integer(r), integer(s));
  // The length goes in before the outer tag, so that it counts the two integers alone. One byte is
  // enough: two integers of at most 35 bytes make at most 70 (0x46), below the 128 where DER
  // changes to the long form.
  body.insert(body.begin(), static_cast<std::uint8_t>(body.size()));
  body.insert(body.begin(), 0x30);
  return body;
}

class Rfc6979 : public testing::TestWithParam<Rfc6979Case> {};

// The signature can be compared byte for byte because RFC 6979 derives the nonce from the key and
// the message instead of drawing it. The first vector's s lies above n / 2, so a signer that
// replaced it with the smaller n - s would fail here, although that signature is valid too.
TEST_P(Rfc6979, P256KeyPairReproducesTheDeterministicSignature) {
  // The 00 in front is the tag byte of a main network P-256 key; try_from expects it ahead of the
  // 32-byte scalar.
  const auto keypair = Keypair::try_from(concat(hex("00"), hex(rfc6979_d)));
  ASSERT_TRUE(keypair.has_value());
  // The key bytes of a P-256 key are its x coordinate alone, so the expected value has no y and no
  // prefix byte.
  EXPECT_EQ(to_hex(keypair->public_key().key_bytes()), rfc6979_ux);
  const auto message = bytes_of(GetParam().message);
  const auto signature = keypair->sign(message);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(to_hex(*signature), to_hex(der_of(GetParam().r, GetParam().s)));
  EXPECT_TRUE(keypair->public_key().verify(message, *signature).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    AppendixA25, Rfc6979,
    testing::Values(
        Rfc6979Case{"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
                    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        Rfc6979Case{"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
                    "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"}));

struct Rfc8032Case {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

class Rfc8032 : public testing::TestWithParam<Rfc8032Case> {};

TEST_P(Rfc8032, Ed25519KeyPairReproducesTheTestVector) {
  const auto& c = GetParam();
  // Generation takes its 32 private-key bytes straight from the random source.
  ScriptedRng rng({hex(c.secret)});
  const auto keypair = Keypair::generate({Network::Main, KeyType::Ed25519}, rng);
  // Generation must use up the whole script. The public key and signature checks that follow show
  // that it took the bytes as they came.
  EXPECT_EQ(rng.left(), 0u);
  EXPECT_EQ(to_hex(keypair.public_key().key_bytes()), c.public_key);
  const auto signature = keypair.sign(hex(c.message));
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(to_hex(*signature), c.signature);
  EXPECT_TRUE(keypair.public_key().verify(hex(c.message), *signature).has_value());
  // 65 bytes in all: the tag 01 (main network, Ed25519), the 32-byte secret and the 32-byte public
  // key.
  EXPECT_EQ(to_hex(keypair.to_vec()), std::string("01") + c.secret + c.public_key);
}

INSTANTIATE_TEST_SUITE_P(
    Section71, Rfc8032,
    testing::Values(
        Rfc8032Case{"9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
                    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590"
                    "a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        Rfc8032Case{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e"
                    "15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        Rfc8032Case{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d"
                    "16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"}));

// Scalars whose points are known: 1 gives G and 2 gives 2G, so expected results can be written
// down instead of computed.
const Bytes scalar_one = hex("0000000000000000000000000000000000000000000000000000000000000001");
const Bytes scalar_two = hex("0000000000000000000000000000000000000000000000000000000000000002");
// n - 1: its point is -G, which is not compactable.
const Bytes scalar_n_minus_1 =
    hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
// 2G, compactable.
const std::string two_g_x = "7cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978";

TEST(P256Generation, RedrawsUntilTheScalarIsInRangeAndItsPointCompactable) {
  // n (out of range), 0 (zero), n - 1 (point -G, not compactable), then 2.
  ScriptedRng rng({hex(p256_n), Bytes(32, 0), scalar_n_minus_1, scalar_two});
  const auto keypair = ecc_compact::Keypair::generate(Network::Test, rng);
  // Three refused draws and one accepted make 128 bytes. A lower count would mean that one of the
  // unusable scalars had been taken, a higher one that a usable scalar had been passed over.
  EXPECT_EQ(rng.drawn(), 4 * 32u);
  // Negating n - 1 would have given 1 (the point G); the first usable draw is 2.
  EXPECT_EQ(to_hex(keypair.to_vec()), "10" + to_hex(scalar_two));
  EXPECT_EQ(to_hex(keypair.public_key().key_bytes()), two_g_x);
  EXPECT_EQ(keypair.key_tag(), (KeyTag{Network::Test, KeyType::EccCompact}));
  EXPECT_EQ(keypair.public_key().network(), Network::Test);
}

TEST(P256Generation, AlwaysGivesCompactablePoints) {
  // Runs on the default random source, so the keys differ from run to run. A generator without the
  // compactability check would fail on about half of its draws, and twenty passes by luck are
  // about one in a million.
  for (int i = 0; i < 20; ++i) {
    const auto keypair = Keypair::generate({Network::Main, KeyType::EccCompact});
    ASSERT_TRUE(keypair.public_key().ecc_compact()->is_compactable());
  }
}

TEST(Generation, DefaultTagMakesAMainNetworkEd25519Key) {
  const auto keypair = Keypair::generate(KeyTag{});
  EXPECT_EQ(keypair.key_tag(), (KeyTag{Network::Main, KeyType::Ed25519}));
  const auto bytes = keypair.to_vec();
  ASSERT_EQ(bytes.size(), 65u);
  // Network nibble 0 for Main, type nibble 1 for Ed25519.
  EXPECT_EQ(bytes[0], 0x01);
}

TEST(GenerationDeathTest, AFailingRandomSourceStopsTheProgram) {
  // With nothing in the script, the first draw already fails.
  ScriptedRng empty({});
  // EXPECT_DEATH runs the call in a child process and looks for the text in what it writes to
  // stderr. generate returns a plain key pair, not a result that could hold an error, so a failed
  // draw has to end the process. Both key types are tried because they draw in different ways:
  // P-256 has a retry loop that must not spin on a failing source.
  EXPECT_DEATH(Keypair::generate({Network::Main, KeyType::Ed25519}, empty), "random source");
  EXPECT_DEATH(Keypair::generate({Network::Main, KeyType::EccCompact}, empty), "random source");
}

class KeyBytesRoundTrip : public testing::TestWithParam<KeyTag> {};

TEST_P(KeyBytesRoundTrip, ReadingWhatWasWrittenGivesTheSameKeyPair) {
  const auto original = Keypair::generate(GetParam());
  const auto bytes = original.to_vec();
  // The tag plus a 32-byte scalar makes 33 bytes; the tag plus a 32-byte secret and a 32-byte
  // public key makes 65.
  ASSERT_EQ(bytes.size(), GetParam().key_type == KeyType::EccCompact ? 33u : 65u);
  EXPECT_EQ(bytes[0], tag_byte(GetParam()));
  const auto copy = Keypair::try_from(bytes);
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(copy->key_tag(), GetParam());
  EXPECT_EQ(copy->public_key().to_string(), original.public_key().to_string());
  const auto message = bytes_of("gateway");
  // Equal signatures can stand for equal secrets because both schemes are deterministic here. With
  // a random nonce, two P-256 signatures would differ even under one key.
  EXPECT_EQ(copy->sign(message).value(), original.sign(message).value());
}

INSTANTIATE_TEST_SUITE_P(EveryTag, KeyBytesRoundTrip,
                         testing::Values(KeyTag{Network::Main, KeyType::EccCompact},
                                         KeyTag{Network::Test, KeyType::EccCompact},
                                         KeyTag{Network::Main, KeyType::Ed25519},
                                         KeyTag{Network::Test, KeyType::Ed25519}));

const std::string rfc8032_secret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
const std::string rfc8032_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// One input for try_from and what must come of it. The default initializers let rows that expect
// success stop after the tag; message and causes are read just for rows without one.
struct KeyBytesCase {
  const char* label;
  Bytes bytes;
  std::optional<KeyTag> tag;  // the key pair read, or nullopt for an error:
  std::string message{};
  std::vector<std::string> causes{};
};

class ReadingKeyBytes : public testing::TestWithParam<KeyBytesCase> {};

TEST_P(ReadingKeyBytes, FollowsTheTagByteAndChecksTheKeyMaterial) {
  const auto& c = GetParam();
  const auto keypair = Keypair::try_from(c.bytes);
  if (c.tag) {
    ASSERT_TRUE(keypair.has_value()) << keypair.error().message();
    EXPECT_EQ(keypair->key_tag(), *c.tag);
    // The public key carries a tag of its own, which must agree with that of the pair.
    EXPECT_EQ(keypair->public_key().key_tag(), *c.tag);
    return;
  }
  ASSERT_FALSE(keypair.has_value());
  EXPECT_EQ(keypair.error().message(), c.message);
  EXPECT_EQ(keypair.error().causes(), c.causes);
}

// The tag bytes for this and the next three constants are 00, 10, 01 and 11, which the table
// writes out as hex.
const KeyTag main_p256{Network::Main, KeyType::EccCompact};
const KeyTag test_p256{Network::Test, KeyType::EccCompact};
const KeyTag main_ed{Network::Main, KeyType::Ed25519};
const KeyTag test_ed{Network::Test, KeyType::Ed25519};
// The 64 bytes that follow an Ed25519 tag: the secret first, then the public key that belongs to
// it.
const Bytes ed_material = concat(hex(rfc8032_secret), hex(rfc8032_public));
// The expected causes for Ed25519 material shorter than 64 bytes: the reason behind the prefix,
// then the reason alone.
const std::vector<std::string> keypair_length{"signature error: Keypair must be 64 bytes in length",
                                              "Keypair must be 64 bytes in length"};

// The tag byte is judged first: a lone 23 gives the type error and not a length error, and the
// message shows the whole byte in decimal (0x23 is 35). P-256 then takes 32 bytes and Ed25519 64;
// anything beyond is ignored, anything less is refused. A P-256 scalar must lie between 1 and n -
// 1, hence the rows for 0, n and all ff. In the last row the public half encodes y = 2, for which
// the curve has no x.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadingKeyBytes,
    testing::Values(
        KeyBytesCase{"p256_main", concat(hex("00"), scalar_one), main_p256},
        KeyBytesCase{"p256_test", concat(hex("10"), scalar_one), test_p256},
        KeyBytesCase{"p256_trailing_bytes_ignored", concat(hex("00"), concat(scalar_one, hex("ff"))),
                     main_p256},
        KeyBytesCase{"ed25519_main", concat(hex("01"), ed_material), main_ed},
        KeyBytesCase{"ed25519_test", concat(hex("11"), ed_material), test_ed},
        KeyBytesCase{"ed25519_trailing_bytes_ignored", concat(hex("01"), concat(ed_material, hex("00"))),
                     main_ed},
        KeyBytesCase{"empty", {}, std::nullopt, "decode error", {"missing type byte"}},
        KeyBytesCase{"network_nibble_2", concat(hex("20"), scalar_one), std::nullopt,
                     "decode error", {"unrecognized type value 32"}},
        KeyBytesCase{"type_nibble_2", concat(hex("02"), scalar_one), std::nullopt, "decode error",
                     {"unrecognized type value 2"}},
        KeyBytesCase{"both_nibbles_bad", hex("23"), std::nullopt, "decode error",
                     {"unrecognized type value 35"}},
        KeyBytesCase{"ed25519_network_nibble_2", concat(hex("21"), ed_material), std::nullopt,
                     "decode error", {"unrecognized type value 33"}},
        KeyBytesCase{"tag_only_p256", hex("00"), std::nullopt, "elliptic_curve error", {}},
        KeyBytesCase{"p256_31_byte_scalar", concat(hex("00"), Bytes(scalar_one.begin() + 1, scalar_one.end())),
                     std::nullopt, "elliptic_curve error", {}},
        KeyBytesCase{"p256_zero", concat(hex("00"), Bytes(32, 0)), std::nullopt,
                     "elliptic_curve error", {}},
        KeyBytesCase{"p256_n", concat(hex("00"), hex(p256_n)), std::nullopt,
                     "elliptic_curve error", {}},
        KeyBytesCase{"p256_all_ff", concat(hex("00"), Bytes(32, 0xff)), std::nullopt,
                     "elliptic_curve error", {}},
        KeyBytesCase{"tag_only_ed25519", hex("01"), std::nullopt, "signature error", keypair_length},
        KeyBytesCase{"ed25519_63_bytes", concat(hex("01"), Bytes(ed_material.begin(), ed_material.end() - 1)),
                     std::nullopt, "signature error", keypair_length},
        KeyBytesCase{"ed25519_public_half_not_a_point",
                     concat(concat(hex("01"), hex(rfc8032_secret)), concat(hex("02"), Bytes(31, 0))),
                     std::nullopt, "signature error",
                     {"signature error: Cannot decompress Edwards point",
                      "Cannot decompress Edwards point"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Runs as a suite of its own beside the fixture of the same name, whose tests are listed under
// Rules/ReadingKeyBytes.
TEST(ReadingKeyBytes, Ed25519PublicHalfIsTakenAsStored) {
  // RFC 8032 test 2's public key beside test 1's private key: accepted, but what it signs does not
  // verify under its own public key.
  const auto keypair = Keypair::try_from(concat(
      concat(hex("01"), hex(rfc8032_secret)),
      hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")));
  ASSERT_TRUE(keypair.has_value());
  const auto message = bytes_of("mismatch");
  // Signing itself reports no problem with mismatched halves; the mismatch comes to light at
  // verification.
  const auto signature = keypair->sign(message);
  ASSERT_TRUE(signature.has_value());
  const auto verdict = keypair->public_key().verify(message, *signature);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().causes().back(), "Verification equation was not satisfied");
}

TEST(ReadingKeyBytes, P256SecretWithNonCompactablePointStillPrintsItsX) {
  // n - 1 gives -G. Its key bytes are the x coordinate of -G, which is that of G.
  const auto keypair = Keypair::try_from(concat(hex("00"), scalar_n_minus_1));
  ASSERT_TRUE(keypair.has_value());
  // try_from accepts a point that generate refuses and redraws, so a pair that was read, unlike a
  // generated one, may hold a key that is not compactable.
  EXPECT_FALSE(keypair->public_key().ecc_compact()->is_compactable());
  EXPECT_EQ(to_hex(keypair->public_key().key_bytes()), p256_gx);
  // The scalar is written back as n - 1 and not swapped for 1, although both give the same x and
  // so the same key bytes.
  EXPECT_EQ(to_hex(keypair->to_vec()), "00" + to_hex(scalar_n_minus_1));
  // It signs and verifies like any other key.
  const auto signature = keypair->sign(bytes_of("x"));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(keypair->public_key().verify(bytes_of("x"), *signature).has_value());
}

TEST(KeyAgreement, BothSidesOfTwoP256KeyPairsAgree) {
  const auto a = Keypair::generate({Network::Main, KeyType::EccCompact});
  // The second pair is on the other network, so this also shows that agreement does not need equal
  // network tags.
  const auto b = Keypair::generate({Network::Test, KeyType::EccCompact});
  const auto ab = a.ecdh(b.public_key());
  const auto ba = b.ecdh(a.public_key());
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
}

TEST(KeyAgreement, SharedSecretIsTheUnhashedXCoordinate) {
  // 1 * (2G) = 2G.
  const auto one = Keypair::try_from(concat(hex("00"), scalar_one));
  // The peer key is 2G. Multiplying it by the scalar 1 leaves it as it is, so the secret must be
  // the x of 2G.
  const auto two = Keypair::try_from(concat(hex("00"), scalar_two));
  const auto secret = one->ecdh(two->public_key());
  ASSERT_TRUE(secret.has_value());
  // A hash or key derivation step inside ecdh would change this value, so a caller gets the bare
  // coordinate.
  EXPECT_EQ(to_hex(*secret), two_g_x);
}

TEST(KeyAgreement, NeedsP256OnBothSides) {
  const auto p256 = Keypair::generate({Network::Main, KeyType::EccCompact});
  const auto ed = Keypair::generate({Network::Main, KeyType::Ed25519});
  // Tries a P-256 pair with an Ed25519 peer, then Ed25519 on both sides; the remaining mix follows
  // the loop. Iterating over pointers avoids copying the pairs.
  for (const auto* pair : {&p256, &ed}) {
    const auto result = pair->ecdh(ed.public_key());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid curve error");
  }
  const auto result = ed.ecdh(p256.public_key());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::InvalidCurve);
}

}  // namespace
}  // namespace keys
