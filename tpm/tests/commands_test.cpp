// Commands against byte strings worked out by hand from the structures (TPM 2.0 Part 3 command
// layouts, Part 2 TPMT_PUBLIC), and the public area's round trip and template checks.
#include <gtest/gtest.h>

#include "fake_tpm.hpp"
#include "tpm/commands.hpp"

namespace {

using tpm_test::Bytes;

Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (const char c : text)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The password session as every authorised command carries it: authSize 9, TPM_RS_PW, an empty
// nonce, no attributes, an empty password.
constexpr std::string_view pw = "00000009 40000009 0000 00 0000";

struct Case {
  const char* name;
  tpm::Command command;
  std::string expected;
  std::uint32_t code;
  bool sessions;
};

class KnownCommand : public testing::TestWithParam<Case> {};

TEST_P(KnownCommand, MarshalsToTheBytesWorkedOutByHand) {
  const auto& c = GetParam();
  EXPECT_EQ(c.command.bytes, hex(c.expected));
  EXPECT_EQ(c.command.code, c.code);
  EXPECT_EQ(c.command.sessions, c.sessions);
}

const Bytes digest(32, 0xAB);
const Bytes x{1, 2}, y{3};

INSTANTIATE_TEST_SUITE_P(
    Commands, KnownCommand,
    testing::Values(
        Case{"flush", tpm::flush_context(0x80000001), "8001 0000000e 00000165 80000001",
             0x165, false},
        Case{"read_public", tpm::read_public(0x81800000), "8001 0000000e 00000173 81800000",
             0x173, false},
        Case{"get_capability", tpm::get_capability(1, 0x81000000, 64),
             "8001 00000016 0000017a 00000001 81000000 00000040", 0x17A, false},
        Case{"evict_control", tpm::evict_control(0x80000002, 0x81800000),
             std::string("8002 00000023 00000120 40000001 80000002") + std::string(pw) +
                 "81800000",
             0x120, true},
        // Standard SRK: attributes 0x00030472, AES-128-CFB, scheme and KDF NULL, empty point.
        Case{"create_primary_srk", tpm::create_primary(0x40000001, tpm::storage_primary_template()),
             std::string("8002 00000043 00000131 40000001") + std::string(pw) +
                 "0004 0000 0000"
                 "001a 0023 000b 00030472 0000 0006 0080 0043 0010 0003 0010 0000 0000"
                 "0000 00000000",
             0x131, true},
        // Unit key: attributes 0x00060472 (sign, decrypt, noDA, userWithAuth,
        // sensitiveDataOrigin, fixedParent, fixedTPM), no symmetric algorithm.
        Case{"create_unit_key", tpm::create(0x80000000, tpm::unit_key_template()),
             std::string("8002 0000003f 00000153 80000000") + std::string(pw) +
                 "0004 0000 0000"
                 "0016 0023 000b 00060472 0000 0010 0010 0003 0010 0000 0000"
                 "0000 00000000",
             0x153, true},
        Case{"load", tpm::load(0x80000000, Bytes{0xAA}, Bytes{0xBB, 0xCC}),
             std::string("8002 00000022 00000157 80000000") + std::string(pw) +
                 "0001 aa 0002 bbcc",
             0x157, true},
        // ECDSA/SHA-256, and a NULL hash-check ticket (tag 0x8024, TPM_RH_NULL, no digest).
        Case{"sign", tpm::sign(0x81800000, digest),
             std::string("8002 00000049 0000015d 81800000") + std::string(pw) + "0020" +
                 "abababababababababababababababababababababababababababababababab"
                 "0018 000b 8024 40000007 0000",
             0x15D, true},
        Case{"ecdh_zgen", tpm::ecdh_zgen(0x81800000, x, y),
             std::string("8002 00000024 00000154 81800000") + std::string(pw) +
                 "0007 0002 0102 0001 03",
             0x154, true},
        // No salt key, no bind object, a 32-byte nonce, no salt, a policy session (0x01),
        // symmetric NULL, SHA-256.
        Case{"start_policy_session", tpm::start_policy_session(),
             "8001 0000003b 00000176 40000007 40000007 0020" + std::string(64, '0') +
                 "0000 01 0010 000b",
             0x176, false},
        // The key authorised by the empty password, then the session; empty nonceTPM, cpHashA
        // and policyRef, expiration 0.
        Case{"policy_secret", tpm::policy_secret(0x81030000, 0x03000000),
             std::string("8002 00000029 00000151 81030000 03000000") + std::string(pw) +
                 "0000 0000 0000 00000000",
             0x151, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EccPublic, RoundTripsThroughItsBytes) {
  auto key = tpm::storage_primary_template();
  key.auth_policy = Bytes(32, 7);
  key.scheme = tpm::alg::ecdsa;
  key.scheme_hash = tpm::alg::sha256;
  key.kdf = 0x0020;
  key.kdf_hash = tpm::alg::sha256;
  key.x = Bytes(32, 1);
  key.y = Bytes(32, 2);
  const auto bytes = tpm::marshal(key);
  EXPECT_EQ(tpm::parse_ecc_public(bytes), key);
}

TEST(EccPublic, RefusesWhatIsNotExactlyOneEccArea) {
  const auto good = tpm::marshal(tpm::unit_key_template());
  Bytes longer = good;
  longer.push_back(0);
  Bytes rsa = good;
  rsa[1] = 0x01;
  // An ECDAA scheme (0x001A) carries a counter this parser does not read.
  auto ecdaa = tpm::unit_key_template();
  ecdaa.scheme = 0x001A;
  ecdaa.scheme_hash = tpm::alg::sha256;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"a byte short", Bytes(good.begin(), good.end() - 1)},
      {"a byte over", longer},
      {"an RSA area", rsa},
      {"an ECDAA scheme", tpm::marshal(ecdaa)},
      {"nothing", {}},
  };
  for (const auto& [name, bytes] : cases)
    EXPECT_FALSE(tpm::parse_ecc_public(bytes).has_value()) << name;
}

TEST(UnitKeyTemplate, IsRecognisedWithAnyPointAndNothingElseDiffering) {
  auto own = tpm::unit_key_template();
  own.x = Bytes(32, 9);
  own.y = Bytes(32, 8);
  EXPECT_TRUE(tpm::has_unit_key_template(own));

  const std::vector<std::pair<const char*, std::function<void(tpm::EccPublic&)>>> changes = {
      {"without noDA", [](auto& k) { k.attributes &= ~tpm::attr::no_da; }},
      {"sign only", [](auto& k) { k.attributes &= ~tpm::attr::decrypt; }},
      {"ECDSA scheme", [](auto& k) { k.scheme = tpm::alg::ecdsa; k.scheme_hash = tpm::alg::sha256; }},
      {"P-384", [](auto& k) { k.curve = 0x0004; }},
      {"SHA-1 name", [](auto& k) { k.name_alg = 0x0004; }},
      {"a policy", [](auto& k) { k.auth_policy = Bytes(32, 0); }},
      {"a symmetric algorithm", [](auto& k) { k.symmetric = tpm::alg::aes; }},
      {"a KDF", [](auto& k) { k.kdf = 0x0020; k.kdf_hash = tpm::alg::sha256; }},
  };
  for (const auto& [name, change] : changes) {
    auto other = own;
    change(other);
    EXPECT_FALSE(tpm::has_unit_key_template(other)) << name;
  }
  EXPECT_FALSE(tpm::has_unit_key_template(tpm::storage_primary_template()));
}

}  // namespace
