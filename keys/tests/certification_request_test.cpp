/*
 * Checks the public key encoding and the certification request against published examples, a
 * request made by OpenSSL, and the request's own parts taken apart again. Fixed private keys keep
 * the expected bytes constant. The Ed25519 request is compared whole; the P-256 one is split by
 * parts_of() and its signature verified over the information. The last two tests pass their own
 * signing function, to see what a wrong signature and a failing signer lead to.
 */
#include "keys/certification_request.hpp"

#include <botan/base64.h>
#include <botan/ber_dec.h>
#include <botan/der_enc.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "hex.hpp"
#include "keys/ecc_compact.hpp"
#include "keys/ed25519.hpp"
#include "keys/public_key_info.hpp"

namespace keys {
namespace {

using namespace keys::test_support;

// RFC 8032 section 7.1, test 1.
const std::string ed_secret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
const std::string ed_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// RFC 6979 A.2.5.
const std::string p256_d = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

Keypair ed25519_keypair() {
  const auto secret = hex(ed_secret);
  return Keypair(
      ed25519::Keypair::from_private_key(Network::Main, std::span<const std::uint8_t, 32>(secret)));
}

Keypair p256_keypair() {
  auto keypair = ecc_compact::Keypair::from_secret(Network::Main, hex(p256_d));
  EXPECT_TRUE(keypair.has_value());
  return Keypair(std::move(*keypair));
}

// Only for texts that parse: EXPECT_TRUE records a failure but does not stop the function, and the
// value is taken right after it.
Subject subject_of(std::string_view text) {
  auto subject = Subject::parse(text);
  EXPECT_TRUE(subject.has_value()) << subject.error().text;
  return *subject;
}

// The two key types differ in both the algorithm part and the key bytes, so each is compared as a
// whole encoding, header included.
TEST(SubjectPublicKeyInfo, MatchesTheStandardEncodings) {
  // RFC 8410 section 10.1: the example Ed25519 public key.
  const auto rfc8410 =
      Botan::base64_decode("MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=");
  const auto ed = ed25519::PublicKey::from_bytes(
      hex("19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1"));
  ASSERT_TRUE(ed.has_value());
  EXPECT_EQ(to_hex(subject_public_key_info(PublicKey(Network::Main, *ed))), to_hex(rfc8410));

  // RFC 5480: id-ecPublicKey with prime256v1 and the uncompressed point, here G (the network
  // plays no part).
  const auto g =
      ecc_compact::PublicKey::from_bytes(concat(concat(hex("04"), hex(p256_gx)), hex(p256_gy)));
  ASSERT_TRUE(g.has_value());
  // The lengths in the header follow from the point: 65 bytes plus the bit string's leading count
  // of unused bits make 66, the 0x42 near its end.
  EXPECT_EQ(to_hex(subject_public_key_info(PublicKey(Network::Test, *g))),
            "3059301306072a8648ce3d020106082a8648ce3d030107034200"
            "04" +
                std::string(p256_gx) + std::string(p256_gy));
}

// The 44 bytes of DER become 60 base64 characters, which fit on a single line of 64.
TEST(SubjectPublicKeyInfo, PemHasTheLabelAndLinesOf64) {
  const std::string pem = public_key_pem(ed25519_keypair().public_key());
  EXPECT_EQ(pem,
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
            "-----END PUBLIC KEY-----\n");
}

TEST(CertificationRequest, Ed25519IsByteForByteWhatOpensslMakes) {
  // openssl req -new -utf8 -key <RFC 8032 test 1 key> -subj "/C=DE/ST=Bayern/L=München/
  // O=Example, Ltd/OU=Line 3/CN=gw-0042/serialNumber=SN 0042" (OpenSSL 3.0; Ed25519 signatures
  // are deterministic).
  const std::string openssl_pem =
      "-----BEGIN CERTIFICATE REQUEST-----\n"
      "MIH9MIGwAgEAMH0xCzAJBgNVBAYTAkRFMQ8wDQYDVQQIDAZCYXllcm4xETAPBgNV\n"
      "BAcMCE3DvG5jaGVuMRUwEwYDVQQKDAxFeGFtcGxlLCBMdGQxDzANBgNVBAsMBkxp\n"
      "bmUgMzEQMA4GA1UEAwwHZ3ctMDA0MjEQMA4GA1UEBRMHU04gMDA0MjAqMAUGAytl\n"
      "cAMhANdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1EaoAAwBQYDK2VwA0EA\n"
      "XxQh1febNg1Usf5Vp9NJLiuVHk5OCOp8RYpv1KWGuLYcBNfl8aRQven4y/pxrf+A\n"
      "BUeDg1DCkftiK9oKjw9xAA==\n"
      "-----END CERTIFICATE REQUEST-----\n";
  // The attributes stand in the reverse of the order given to openssl, because Subject::to_der()
  // writes them from last to first: C=DE, last here, is encoded first. The raw strings keep the
  // backslash of "\," for the parser, which makes that comma part of the O value instead of the
  // start of a new attribute.
  const auto request = certification_request(
      subject_of(R"(serialNumber=SN 0042,CN=gw-0042,OU=Line 3,O=Example\, Ltd,L=München,)"
                 R"(ST=Bayern,C=DE)"),
      ed25519_keypair());
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(certification_request_pem(*request), openssl_pem);
}

// The three parts of a request: the information as its DER bytes, the algorithm, the signature.
struct Parts {
  // Tag and length included, since the signature covers the whole encoded element and not just its
  // contents.
  std::vector<std::uint8_t> info;
  Botan::OID algorithm;
  std::vector<std::uint8_t> signature;
};

Parts parts_of(const std::vector<std::uint8_t>& request) {
  Parts parts;
  Botan::BER_Decoder outer(request);
  Botan::BER_Decoder sequence = outer.start_cons(Botan::SEQUENCE);
  Botan::BER_Object info = sequence.get_next_object();
  // Re-encoded from its tag and contents: the information is short, so its length is one or two
  // bytes, and DER leaves no other choice.
  Botan::DER_Encoder(parts.info)
      .add_object(info.type(), info.get_class(), info.bits(), info.length());
  // end_cons() throws if anything follows the algorithm identifier, so a stray parameter would
  // fail the test.
  sequence.start_cons(Botan::SEQUENCE).decode(parts.algorithm).end_cons();
  sequence.decode(parts.signature, Botan::BIT_STRING);
  // Both checks throw on leftover bytes, inside the outer sequence and after it, so a request with
  // trailing data does not pass.
  sequence.verify_end();
  outer.verify_end();
  return parts;
}

TEST(CertificationRequest, P256IsSignedOverTheInformationWithEcdsaSha256) {
  const auto keypair = p256_keypair();
  const auto request = certification_request(subject_of("CN=gw-0042"), keypair);
  ASSERT_TRUE(request.has_value()) << request.error().message();
  const Parts parts = parts_of(*request);
  EXPECT_EQ(parts.algorithm, oid_ecdsa_with_sha256());
  // Succeeds only if the signer was given exactly these bytes.
  EXPECT_TRUE(keypair.public_key().verify(parts.info, parts.signature).has_value());
  // The information holds the key as its SubjectPublicKeyInfo.
  const auto spki = subject_public_key_info(keypair.public_key());
  // A search for one unbroken run of bytes: the key info has to appear in the request exactly as
  // subject_public_key_info() gives it.
  EXPECT_NE(std::search(parts.info.begin(), parts.info.end(), spki.begin(), spki.end()),
            parts.info.end());
}

TEST(CertificationRequest, ASignatureThatDoesNotVerifyMakesNoRequest) {
  const auto keypair = p256_keypair();
  // The private key 7, written as 64 hex digits: a valid key, but not the one the request will
  // name.
  const auto other =
      ecc_compact::Keypair::from_secret(Network::Main, hex(std::string(63, '0') + "7"));
  ASSERT_TRUE(other.has_value());
  // The signer itself succeeds, so the error can only come from checking its signature against the
  // public key in the request.
  const auto request =
      certification_request(subject_of("CN=a"), keypair.public_key(),
                            [&](std::span<const std::uint8_t> info) { return other->sign(info); });
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().kind(), Error::Kind::Signature);
}

TEST(CertificationRequest, TheSignersErrorComesBackUnchanged) {
  const auto keypair = ed25519_keypair();
  // A chip error beside an Ed25519 key: the signer is just a function, and its error need not
  // match the key type.
  const Error chip_failure = Error::ecc608(Cause{"timeout/retry error", {}});
  const auto request = certification_request(
      subject_of("CN=a"), keypair.public_key(),
      [&](std::span<const std::uint8_t>) -> Result<std::vector<std::uint8_t>> {
        return std::unexpected(chip_failure);
      });
  ASSERT_FALSE(request.has_value());
  // Comparing the whole error, not only its kind, also shows that it was not wrapped in another
  // one.
  EXPECT_EQ(request.error(), chip_failure);
}

}  // namespace
}  // namespace keys
