// Peer vectors (Wycheproof 0.9rc5) run against verification and key agreement. Every case must
// agree with its verdict, except where a rule of this key layer decides otherwise; those rules are
// named below and each such case is checked against the rule instead.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <botan/ec_group.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hex.hpp"
#include "keys/ecc_compact.hpp"
#include "keys/public_key.hpp"

namespace keys {
namespace {

using namespace keys::test_support;
using nlohmann::json;

std::filesystem::path vector_dir() {
  if (const char* dir = std::getenv("TARNWICK_WYCHEPROOF_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return KEYS_WYCHEPROOF_DIR;
}

json load(const std::string& name) {
  const auto path = vector_dir() / name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return json::object();
  }
  return json::parse(in);
}

struct Tally {
  int cases = 0;
  int agreed = 0;
  // Cases decided by one of our rules rather than by the vector's verdict, per rule.
  std::map<std::string, std::vector<int>> by_rule;

  void report(const char* file) const {
    std::string text = fmt::format("{}: {} cases, {} agree with their verdict", file, cases, agreed);
    for (const auto& [rule, ids] : by_rule) {
      text += fmt::format("\n  {} case(s) by rule \"{}\": tcId {}", ids.size(), rule,
                          fmt::join(ids, ","));
    }
    std::printf("%s\n", text.c_str());
    RecordProperty(file, text);
  }
  static void RecordProperty(const char* key, const std::string& value) {
    testing::Test::RecordProperty(key, value);
  }
};

// The group's public key as our key type. Verification needs the key as given, so a point that is
// not compactable (which decoding refuses) is wrapped directly.
std::optional<PublicKey> ecdsa_key(const json& group, Tally& tally, int first_id) {
  const Bytes encoded = hex(group["publicKey"]["uncompressed"].get<std::string>());
  const auto decoded = ecc_compact::PublicKey::from_bytes(encoded);
  if (decoded) return PublicKey(Network::Main, *decoded);
  EXPECT_EQ(decoded.error().causes(), std::vector<std::string>{"not a compact key"});
  const Botan::EC_Group curve("secp256r1");
  const auto point = curve.OS2ECP(encoded);
  EXPECT_FALSE(ecc_compact::is_compactable(point));
  tally.by_rule["public keys are compactable (group key wrapped for verification)"].push_back(
      first_id);
  return PublicKey(Network::Main, ecc_compact::PublicKey::from_point(point));
}

TEST(Wycheproof, EcdsaP256Sha256VerificationAgreesWithEveryVerdict) {
  const json doc = load("ecdsa_secp256r1_sha256_test.json");
  Tally tally;
  for (const auto& group : doc.value("testGroups", json::array())) {
    const auto& tests = group["tests"];
    const auto key = ecdsa_key(group, tally, tests.front()["tcId"].get<int>());
    ASSERT_TRUE(key);
    for (const auto& t : tests) {
      ++tally.cases;
      const int id = t["tcId"].get<int>();
      const bool expected_valid = t["result"] == "valid";
      ASSERT_NE(t["result"], "acceptable") << "tcId " << id << ": no rule for acceptable cases";
      const auto verdict = key->verify(hex(t["msg"].get<std::string>()), hex(t["sig"].get<std::string>()));
      EXPECT_EQ(verdict.has_value(), expected_valid)
          << "tcId " << id << " (" << t["comment"].get<std::string>() << ")";
      if (!verdict) {
        EXPECT_EQ(verdict.error().kind(), Error::Kind::Signature) << id;
      }
      if (verdict.has_value() == expected_valid) ++tally.agreed;
    }
  }
  EXPECT_GT(tally.cases, 0);
  tally.report("ecdsa_secp256r1_sha256_test.json");
}

TEST(Wycheproof, Ed25519VerificationAgreesWithEveryVerdict) {
  const json doc = load("ed25519_test.json");
  Tally tally;
  for (const auto& group : doc.value("testGroups", json::array())) {
    const auto decoded = ed25519::PublicKey::from_bytes(hex(group["publicKey"]["pk"].get<std::string>()));
    ASSERT_TRUE(decoded.has_value()) << group["publicKey"]["pk"];
    const PublicKey key(Network::Main, *decoded);
    for (const auto& t : group["tests"]) {
      ++tally.cases;
      const int id = t["tcId"].get<int>();
      const bool expected_valid = t["result"] == "valid";
      ASSERT_NE(t["result"], "acceptable") << "tcId " << id << ": no rule for acceptable cases";
      const auto verdict = key.verify(hex(t["msg"].get<std::string>()), hex(t["sig"].get<std::string>()));
      EXPECT_EQ(verdict.has_value(), expected_valid)
          << "tcId " << id << " (" << t["comment"].get<std::string>() << ")";
      if (verdict.has_value() == expected_valid) ++tally.agreed;
    }
  }
  EXPECT_GT(tally.cases, 0);
  tally.report("ed25519_test.json");
}

// The private scalar as 32 big-endian bytes (the file gives it with a sign byte or shortened).
Bytes scalar32(const std::string& text) {
  Bytes b = hex(text);
  while (b.size() > 32 && b.front() == 0) b.erase(b.begin());
  if (b.size() < 32) b.insert(b.begin(), 32 - b.size(), 0);
  return b;
}

TEST(Wycheproof, EcdhP256AgreesWithEveryVerdictOrAKeyRule) {
  const json doc = load("ecdh_secp256r1_ecpoint_test.json");
  Tally tally;
  for (const auto& group : doc.value("testGroups", json::array())) {
    for (const auto& t : group["tests"]) {
      ++tally.cases;
      const int id = t["tcId"].get<int>();
      const std::string result = t["result"];
      const Bytes point = hex(t["public"].get<std::string>());
      const std::string shared = t["shared"];
      const auto label = fmt::format("tcId {} ({})", id, t["comment"].get<std::string>());

      const auto own = ecc_compact::Keypair::from_secret(Network::Main, scalar32(t["private"]));
      ASSERT_TRUE(own.has_value()) << label;
      const auto peer = ecc_compact::PublicKey::from_bytes(point);
      const auto agree = [&](const ecc_compact::PublicKey& key) {
        const auto secret = own->ecdh(PublicKey(Network::Main, key));
        EXPECT_TRUE(secret.has_value()) << label;
        return secret ? to_hex(*secret) : std::string();
      };

      if (result != "invalid") {
        if (peer) {
          EXPECT_EQ(agree(*peer), shared) << label;
          if (point.size() == 33) {
            tally.by_rule["33 bytes are x only; the first byte is not examined"].push_back(id);
          } else {
            ++tally.agreed;
          }
          continue;
        }
        // A valid peer that is not compactable: decoding refuses it, and its x alone (the compact
        // form of the same x) still yields the expected secret, since d*Q and d*(-Q) share x.
        ASSERT_EQ(point.size(), 65u) << label;
        EXPECT_EQ(peer.error().causes(), std::vector<std::string>{"not a compact key"}) << label;
        const auto compact = ecc_compact::PublicKey::from_bytes(
            concat(hex("05"), Bytes(point.begin() + 1, point.begin() + 33)));
        ASSERT_TRUE(compact.has_value()) << label;
        EXPECT_EQ(agree(*compact), shared) << label;
        tally.by_rule["public keys are compactable (checked through the x-only form)"].push_back(id);
        continue;
      }

      // Invalid: the peer must not decode, unless its x alone names a valid point.
      if (!peer) {
        ++tally.agreed;
        continue;
      }
      EXPECT_EQ(point.size(), 33u) << label << ": an invalid point decoded";
      tally.by_rule["33 bytes are x only; the first byte is not examined"].push_back(id);
    }
  }
  EXPECT_GT(tally.cases, 0);
  tally.report("ecdh_secp256r1_ecpoint_test.json");
}

}  // namespace
}  // namespace keys
