/*
 * Checks public keys from raw bytes through their text form to signature verification. P-256
 * points are decoded from a 65-byte uncompressed or a 33-byte compact form and accepted only when
 * compactable. Both key types are then joined with a network, printed as a Base58Check string and
 * read back, with Botan's encoder and decoder as the independent side. The last part verifies RFC
 * signatures and altered copies of them under both schemes. The tables state the exact error for
 * each refusal, because the texts and causes are part of what callers see.
 */
#include "keys/public_key.hpp"

#include <optional>
#include <string>

#include <botan/base58.h>
#include <botan/ec_group.h>
#include <gtest/gtest.h>

#include "hex.hpp"
#include "keys/ecc_compact.hpp"

namespace keys {
namespace {

using namespace keys::test_support;

// 65 bytes: the prefix 04, then x, then y. The next constant has the same x and differs just in y,
// which is 4fe3... for G and p minus that, b01c..., for -G.
const Bytes g_uncompressed = concat(concat(hex("04"), hex(p256_gx)), hex(p256_gy));
const Bytes neg_g_uncompressed = concat(concat(hex("04"), hex(p256_gx)), hex(p256_neg_gy));

// For inputs that must decode. The value is taken whether or not the check passed, and ASSERT_TRUE
// is no option in a function that returns a value, so callers should pass known good bytes.
ecc_compact::PublicKey decode_p256(const Bytes& bytes) {
  auto key = ecc_compact::PublicKey::from_bytes(bytes);
  EXPECT_TRUE(key.has_value()) << to_hex(bytes);
  return *key;
}

TEST(Compactability, HoldsForTheBasePointAndNotForItsNegation) {
  const Botan::EC_Group group("secp256r1");
  EXPECT_TRUE(ecc_compact::is_compactable(group.get_base_point()));
  EXPECT_FALSE(ecc_compact::is_compactable(-group.get_base_point()));
  EXPECT_TRUE(ecc_compact::PublicKey::from_point(group.get_base_point()).is_compactable());
  // from_point takes either point and leaves the question to is_compactable, whereas from_bytes
  // refuses -G, as the table below shows.
  EXPECT_FALSE(ecc_compact::PublicKey::from_point(-group.get_base_point()).is_compactable());
}

struct DecodeCase {
  const char* label;
  Bytes bytes;
  // The x coordinate of the decoded key, or the error: kind plus the decode cause when there is one.
  std::optional<std::string> x;
  // Read just when x is empty, so rows that expect a key leave it out.
  Error::Kind error{};
};

class P256Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(P256Decoding, AcceptsOnlyCompactablePointsInTheTwoForms) {
  const auto& c = GetParam();
  const auto key = ecc_compact::PublicKey::from_bytes(c.bytes);
  if (c.x) {
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(to_hex(key->to_bytes()), *c.x);
    EXPECT_TRUE(key->is_compactable());
    // The decoded point is the compactable one: G, whatever the input's first byte said.
    EXPECT_EQ(to_hex(key->to_uncompressed()), to_hex(g_uncompressed));
    return;
  }
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), c.error);
  // The kind tells two failures apart. Input of a known form that holds no acceptable point is a
  // Decode error with one cause; input with a wrong length or prefix is EccCompact and has no
  // cause.
  if (c.error == Error::Kind::Decode) {
    EXPECT_EQ(key.error().message(), "decode error");
    EXPECT_EQ(key.error().causes(), std::vector<std::string>{"not a compact key"});
  } else {
    EXPECT_EQ(key.error().message(), "elliptic_curve error");
    EXPECT_TRUE(key.error().causes().empty());
  }
}

// A std::string because DecodeCase::x is an optional string, and a string_view does not convert to
// that implicitly.
const std::string gx(p256_gx);
// Gy + 1: (Gx, Gy + 1) is not on the curve.
const std::string gy_plus_one = std::string(p256_gy.substr(0, 62)) + "f6";
const Bytes one_as_x = hex("0000000000000000000000000000000000000000000000000000000000000001");

// The length picks the form. 33 bytes are compact: the first byte is skipped and y is worked out
// from x, so 00, 03, 05 and ff all lead to G. 65 bytes must start with 04. The refused lengths are
// 0, 1 (prefix alone), 32 (x alone), 64 (x and y without the 04) and 66 (one byte too many). A
// coordinate must be below p: an x equal to p is refused, not reduced to 0.
INSTANTIATE_TEST_SUITE_P(
    Forms, P256Decoding,
    testing::Values(
        DecodeCase{"uncompressed_g", g_uncompressed, gx},
        DecodeCase{"uncompressed_minus_g", neg_g_uncompressed, std::nullopt, Error::Kind::Decode},
        DecodeCase{"compact_g", concat(hex("05"), hex(p256_gx)), gx},
        // The first byte of a 33-byte input is never examined, not even as a SEC1 sign.
        DecodeCase{"compact_first_byte_00", concat(hex("00"), hex(p256_gx)), gx},
        DecodeCase{"compact_first_byte_03", concat(hex("03"), hex(p256_gx)), gx},
        DecodeCase{"compact_first_byte_ff", concat(hex("ff"), hex(p256_gx)), gx},
        DecodeCase{"compact_x_without_root", concat(hex("05"), one_as_x), std::nullopt,
                   Error::Kind::Decode},
        DecodeCase{"compact_x_equal_to_p", concat(hex("05"), hex(p256_p)), std::nullopt,
                   Error::Kind::Decode},
        DecodeCase{"uncompressed_off_curve",
                   concat(concat(hex("04"), hex(p256_gx)), hex(gy_plus_one)), std::nullopt,
                   Error::Kind::Decode},
        DecodeCase{"uncompressed_x_not_below_p",
                   concat(concat(hex("04"), hex(p256_p)), hex(p256_gy)), std::nullopt,
                   Error::Kind::Decode},
        DecodeCase{"empty", {}, std::nullopt, Error::Kind::EccCompact},
        DecodeCase{"tag_only", hex("04"), std::nullopt, Error::Kind::EccCompact},
        DecodeCase{"bare_x", hex(p256_gx), std::nullopt, Error::Kind::EccCompact},
        DecodeCase{"bare_x_y", concat(hex(p256_gx), hex(p256_gy)), std::nullopt,
                   Error::Kind::EccCompact},
        DecodeCase{"uncompressed_with_02_tag",
                   concat(concat(hex("02"), hex(p256_gx)), hex(p256_gy)), std::nullopt,
                   Error::Kind::EccCompact},
        DecodeCase{"uncompressed_with_trailing_byte", concat(g_uncompressed, hex("00")),
                   std::nullopt, Error::Kind::EccCompact}),
    [](const auto& info) { return std::string(info.param.label); });

PublicKey ed25519_key(Network network) {
  // RFC 8032 section 7.1, test 1.
  auto key = ed25519::PublicKey::from_bytes(
      hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_TRUE(key.has_value());
  return PublicKey(network, *key);
}

// Built from G, which is compactable, so its x alone is enough to find the same point again when a
// key string is read.
PublicKey ecc_key(Network network) { return PublicKey(network, decode_p256(g_uncompressed)); }

// Keys are built inside the test: Botan values must not outlive Botan's allocator at exit.
struct KeyStringCase {
  const char* label;
  KeyType key_type;
  Network network;
  // The expected second payload byte, with the network in the high nibble and the key type in the
  // low one.
  std::uint8_t tag;
  bool starts_with_11;
};

class KeyString : public testing::TestWithParam<KeyStringCase> {};

TEST_P(KeyString, IsBase58CheckOfVersionTagAndKeyBytes) {
  const auto& c = GetParam();
  const PublicKey key =
      c.key_type == KeyType::Ed25519 ? ed25519_key(c.network) : ecc_key(c.network);
  const std::string text = key.to_string();
  // An independent decoder checks the checksum and hands back version, tag and key bytes.
  const auto payload = Botan::base58_check_decode(text);
  // One version byte, one tag byte and 32 key bytes. The decoder has already removed the four
  // checksum bytes, which bring a whole key string to 38.
  ASSERT_EQ(payload.size(), 34u);
  EXPECT_EQ(payload[0], 0x00);
  EXPECT_EQ(payload[1], c.tag);
  const auto key_bytes = key.key_bytes();
  EXPECT_EQ(Bytes(payload.begin() + 2, payload.end()), Bytes(key_bytes.begin(), key_bytes.end()));
  // rfind limited to position 0 is a test for a prefix; it does not search the rest of the text.
  EXPECT_EQ(text.rfind("11", 0) == 0, c.starts_with_11) << text;
  EXPECT_EQ(text.front(), '1');
}

// Base58 writes each leading zero byte as one '1'. The version byte 00 gives the first. The main
// network P-256 tag is 00 as well and gives a second, so the text starts with "11"; the tags 10,
// 01 and 11 end the run after one, because the digit after the leading zeros is never a '1'.
INSTANTIATE_TEST_SUITE_P(
    EveryTag, KeyString,
    testing::Values(
        KeyStringCase{"main_ecc_compact", KeyType::EccCompact, Network::Main, 0x00, true},
        KeyStringCase{"test_ecc_compact", KeyType::EccCompact, Network::Test, 0x10, false},
        KeyStringCase{"main_ed25519", KeyType::Ed25519, Network::Main, 0x01, false},
        KeyStringCase{"test_ed25519", KeyType::Ed25519, Network::Test, 0x11, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(KeyString, KeyBytesAreTheXCoordinateOrTheEd25519Encoding) {
  EXPECT_EQ(to_hex(ecc_key(Network::Main).key_bytes()), p256_gx);
  EXPECT_EQ(to_hex(ed25519_key(Network::Main).key_bytes()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(KeyString, ChangesEntirelyWithTheNetwork) {
  // The two payloads differ in one byte, the tag: 00 00 and x here, 00 10 and x for the test
  // network.
  const auto main = ecc_key(Network::Main).to_string();
  const auto test = ecc_key(Network::Test).to_string();
  EXPECT_NE(main, test);
  // The checksum differs too, not only the tag.
  EXPECT_NE(main.substr(main.size() - 6), test.substr(test.size() - 6));
}

// Writer and reader are both the library's own here, so a mistake they share would go unseen. The
// table below feeds the reader with strings from Botan's encoder for that reason.
TEST(KeyStringDecoding, ReadsBackEveryTagToTheSameKey) {
  for (const auto& key : {ecc_key(Network::Main), ecc_key(Network::Test),
                          ed25519_key(Network::Main), ed25519_key(Network::Test)}) {
    const auto read = PublicKey::from_string(key.to_string());
    ASSERT_TRUE(read.has_value()) << key.to_string() << ": " << read.error().message();
    EXPECT_EQ(*read, key) << key.to_string();
  }
}

// A key string built by an independent encoder (Botan's Base58Check) around a payload.
std::string key_string_of(const Bytes& payload) { return Botan::base58_check_encode(payload); }

struct BadKeyStringCase {
  const char* label;
  std::string text;
  std::vector<std::string> chain;  // message and causes of the error
};

class KeyStringDecoding : public testing::TestWithParam<BadKeyStringCase> {};

TEST_P(KeyStringDecoding, RefusesWhatNamesNoKeyAndSaysWhy) {
  const auto& c = GetParam();
  const auto read = PublicKey::from_string(c.text);
  ASSERT_FALSE(read.has_value()) << c.text;
  // Puts the headline in front of its causes, so that one comparison covers the whole chain and
  // its order.
  std::vector<std::string> chain{read.error().message()};
  const auto causes = read.error().causes();
  chain.insert(chain.end(), causes.begin(), causes.end());
  EXPECT_EQ(chain, c.chain);
}

// Digits are checked first, then size, checksum, version, tag and point, and each row fails at one
// of these. Positions in the digit errors count from 1, and a blank is shown by its byte value.
// "11abc" is 5 bytes: two zero bytes for the two '1's, and three for "abc", which is 33 * 58 * 58
// + 34 * 58 + 35 = 113019. The rows after the checksum one use Botan's encoder, so their checksum
// holds and the reader gets as far as the later checks.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyStringDecoding,
    testing::Values(
        BadKeyStringCase{"empty", "", {"decode error", "b58 decode error",
                                       "0 digits, not a key string's 38 bytes"}},
        BadKeyStringCase{"zero_is_no_digit", "11O0", {"decode error", "b58 decode error",
                                                      "character 3 ('O') is not a Base58 digit"}},
        BadKeyStringCase{"blank", "11 2", {"decode error", "b58 decode error",
                                           "character 3 (byte 0x20) is not a Base58 digit"}},
        BadKeyStringCase{"too_short", "11abc", {"decode error", "b58 decode error",
                                                "5 bytes, not a key string's 38"}},
        BadKeyStringCase{"too_long", std::string(65, '2'),
                         {"decode error", "b58 decode error",
                          "65 digits, not a key string's 38 bytes"}},
        BadKeyStringCase{"checksum", [] {
                           // The last digit changed: same length, checksum off.
                           std::string t = key_string_of(concat(hex("0000"), hex(p256_gx)));
                           // Chooses a digit that is sure to differ from the present one, whatever
                           // key the string is for.
                           t.back() = t.back() == '2' ? '3' : '2';
                           return t;
                         }(),
                         {"decode error", "b58 decode error", "checksum does not match"}},
        BadKeyStringCase{"version", key_string_of(concat(hex("0500"), hex(p256_gx))),
                         {"decode error", "b58 decode error", "version byte 0x05, not 0x00"}},
        BadKeyStringCase{"tag", key_string_of(concat(hex("0023"), hex(p256_gx))),
                         {"decode error", "unrecognized type value 35"}},
        // x = 1 has no y on P-256.
        BadKeyStringCase{"x_off_the_curve",
                         key_string_of(concat(concat(hex("0000"), Bytes(31, 0x00)), hex("01"))),
                         {"decode error", "not a compact key"}},
        // y = 2 has no x on edwards25519.
        BadKeyStringCase{"ed25519_no_point",
                         key_string_of(concat(concat(hex("0001"), hex("02")), Bytes(31, 0x00))),
                         {"signature error", "signature error: Cannot decompress Edwards point",
                          "Cannot decompress Edwards point"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The tag byte is the network nibble (0 Main, 1 Test) above the type nibble (0 EccCompact, 1
// Ed25519), so Test with Ed25519 is 0x11. These values are part of stored keys and key strings;
// changing one would make existing keys unreadable or turn them into another type.
TEST(KeyTagByte, NibblesDoNotFollowDeclarationOrder) {
  EXPECT_EQ(tag_byte({Network::Main, KeyType::EccCompact}), 0x00);
  EXPECT_EQ(tag_byte({Network::Main, KeyType::Ed25519}), 0x01);
  EXPECT_EQ(tag_byte({Network::Test, KeyType::EccCompact}), 0x10);
  EXPECT_EQ(tag_byte({Network::Test, KeyType::Ed25519}), 0x11);
  EXPECT_EQ(tag_byte(KeyTag{}), 0x01) << "the default tag is main ed25519";
  EXPECT_EQ(to_string(KeyType::Ed25519), "ed25519");
  EXPECT_EQ(to_string(KeyType::EccCompact), "ecc_compact");
  // KeyType{} is the enumerator with value 0, and that is Ed25519, yet its nibble is 1. Casting
  // the enum straight into the tag byte would therefore write the wrong type.
  EXPECT_EQ(to_string(KeyType{}), "ed25519");
}

// RFC 6979 A.2.5: the P-256 key's public point and the SHA-256 signature of "sample".
const Bytes rfc6979_public = hex(
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
// r and s start with ef and f7, so both have the top bit set and take 33 bytes in DER, with a 00
// in front. The twin s below starts with 08 and fits in 32.
const std::string sample_r = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
const std::string sample_s = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
// n - sample_s.
const std::string sample_s_twin =
    "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9";

Bytes der(const std::string& body) { return hex(body); }

struct EcdsaCase {
  const char* label;
  Bytes signature;
  std::string message;
  bool valid;
};

class EcdsaVerification : public testing::TestWithParam<EcdsaCase> {};

TEST_P(EcdsaVerification, AcceptsOnlyStrictDerOfAValidSignature) {
  const auto& c = GetParam();
  // The key has to be the RFC's own, since the good signature verifies under that one alone; the
  // network plays no part in the check.
  const PublicKey key(Network::Main, decode_p256(rfc6979_public));
  const auto result = key.verify(bytes_of(c.message), c.signature);
  if (c.valid) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::Signature);
  // Malformed DER, numbers out of range and a failed equation all end in the same bare cause, so
  // the caller can't tell from the error which check refused the signature.
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{"signature error"});
}

// 30 46 opens a sequence of 70 bytes, made of two integers of 35: 02 21 (33 bytes follow), 00,
// then the 32 bytes of r or s.
const std::string good = "3046022100" + sample_r + "022100" + sample_s;

// Each bad row breaks one rule and adapts the outer length where needed, so that the length is not
// the reason for refusal. The spare length byte in long_form_integer_length makes the body 36 + 35
// = 71, hence 47; in r_zero it is 3 + 35 = 38, hence 26. Only sequence_length_too_long claims 71
// bytes where 70 follow. For ECDSA (r, n - s) is as valid as (r, s), so the high_s_twin row must
// pass. r and s must lie between 1 and n - 1, which rules out zero and n.
INSTANTIATE_TEST_SUITE_P(
    DerAndRanges, EcdsaVerification,
    testing::Values(
        EcdsaCase{"rfc6979_sample", der(good), "sample", true},
        EcdsaCase{"high_s_twin_also_verifies",
                  der("3045022100" + sample_r + "0220" + sample_s_twin), "sample", true},
        EcdsaCase{"other_message", der(good), "samplE", false},
        EcdsaCase{"trailing_byte", der(good + "00"), "sample", false},
        EcdsaCase{"long_form_sequence_length",
                  der("308146022100" + sample_r + "022100" + sample_s), "sample", false},
        EcdsaCase{"long_form_integer_length",
                  der("304702812100" + sample_r + "022100" + sample_s), "sample", false},
        // s twin has its top bit clear, so a leading zero is padding.
        EcdsaCase{"padded_integer", der("3046022100" + sample_r + "022100" + sample_s_twin),
                  "sample", false},
        // r has its top bit set; without the zero it reads as negative.
        EcdsaCase{"negative_integer", der("30450220" + sample_r + "022100" + sample_s), "sample",
                  false},
        EcdsaCase{"sequence_length_too_long", der("3047022100" + sample_r + "022100" + sample_s),
                  "sample", false},
        EcdsaCase{"wrong_outer_tag", der("3146022100" + sample_r + "022100" + sample_s), "sample",
                  false},
        EcdsaCase{"raw_r_s", hex(sample_r + sample_s), "sample", false},
        EcdsaCase{"r_zero", der("3026020100022100" + sample_s), "sample", false},
        EcdsaCase{"s_equal_to_n", der("3046022100" + sample_r + "022100" + std::string(p256_n)),
                  "sample", false},
        EcdsaCase{"empty", {}, "sample", false}),
    [](const auto& info) { return std::string(info.param.label); });

struct Ed25519Case {
  const char* label;
  Bytes signature;
  Bytes message;
  std::optional<std::string> reason;  // nullopt: verifies
};

class Ed25519Verification : public testing::TestWithParam<Ed25519Case> {};

TEST_P(Ed25519Verification, TakesExactly64BytesThatSatisfyTheEquation) {
  const auto& c = GetParam();
  const auto result = ed25519_key(Network::Main).verify(c.message, c.signature);
  if (!c.reason) {
    EXPECT_TRUE(result.has_value()) << result.error().causes().front();
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "signature error");
  // Unlike the ECDSA errors, these carry a reason, which appears behind the prefix and again as a
  // link of its own.
  EXPECT_EQ(result.error().causes(),
            (std::vector<std::string>{"signature error: " + *c.reason, *c.reason}));
}

// RFC 8032 test 1 signs a message of no bytes, so the rows below with {} as message hold the right
// one.
const std::string test1_sig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

// Two hex digits are one byte: substr(2) drops the first byte of the signature, and adding "00"
// makes 65. Both rows keep the right message, so the length is the sole ground for refusal.
// other_message has the right length and therefore reaches the equation.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Ed25519Verification,
    testing::Values(Ed25519Case{"rfc8032_test1", hex(test1_sig), {}, std::nullopt},
                    Ed25519Case{"other_message", hex(test1_sig), hex("00"),
                                "Verification equation was not satisfied"},
                    Ed25519Case{"63_bytes", hex(test1_sig.substr(2)), {},
                                "Signature must be 64 bytes in length"},
                    Ed25519Case{"65_bytes", hex(test1_sig + "00"), {},
                                "Signature must be 64 bytes in length"}),
    [](const auto& info) { return std::string(info.param.label); });

// The encoding is y in little-endian order, so 02 followed by zeros means y = 2. Both inputs are
// 32 bytes long, which leaves the curve equation as the one thing that separates them: y = 1
// belongs to the point with x = 0.
TEST(Ed25519PublicKey, RefusesBytesThatAreNotACurvePoint) {
  // y = 2 has no x on edwards25519.
  const auto key = ed25519::PublicKey::from_bytes(
      hex("0200000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().causes(), (std::vector<std::string>{
                                      "signature error: Cannot decompress Edwards point",
                                      "Cannot decompress Edwards point"}));
  // y = 1 (the neutral element) does decode.
  EXPECT_TRUE(ed25519::PublicKey::from_bytes(
                  hex("0100000000000000000000000000000000000000000000000000000000000000"))
                  .has_value());
}

}  // namespace
}  // namespace keys
