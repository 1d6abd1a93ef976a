// Which key at the handle is this tool's, on a scripted TPM: the template alone never makes a
// key this tool's. A key without noDA is never sent an authorisation; one with noDA proves the
// empty authorisation with PolicySecret before any command uses, names or evicts it, and the
// policy session never stays behind.
#include <botan/system_rng.h>
#include <gtest/gtest.h>

#include <keys/ecc_compact.hpp>
#include <tpm/commands.hpp>

#include "fake_tpm.hpp"
#include "tarnwick/device/device.hpp"

namespace tarnwick {
namespace {

using namespace tpm_test;

constexpr std::uint32_t session_handle = 0x03000000;

// A P-256 key with a compact form, so that only its template and authorisation can make it
// foreign.
tpm::EccPublic unit_key_with_point() {
  const auto host = keys::ecc_compact::Keypair::generate(keys::Network::Main, Botan::system_rng());
  const auto point = host.public_key().ecc_compact()->to_uncompressed();
  auto key = tpm::unit_key_template();
  key.x.assign(point.begin() + 1, point.begin() + 33);
  key.y.assign(point.begin() + 33, point.end());
  return key;
}

// A TPM whose default handle holds `key`, and that answers PolicySecret with `policy_secret`
// (0: accepted) or closes the connection instead. Commands this tool must not send to such a
// key (Create*, EvictControl, Sign) are refused as unknown, and show in `codes()`.
struct Unit {
  tpm::EccPublic key = unit_key_with_point();
  std::uint32_t policy_secret = 0;
  bool drop_at_policy_secret = false;
  std::uint32_t sign = 0x143;  // TPM_RC_COMMAND_CODE
  std::shared_ptr<FakeTpm> os = std::make_shared<FakeTpm>();

  Unit() {
    os->answer = [this](const Bytes& command) { return answer(command); };
  }

  Answer answer(const Bytes& command) {
    tpm::Writer p;
    switch (command_code(command)) {
      case tpm::cc::read_public:
        p.tpm2b(tpm::marshal(key)).tpm2b(Bytes(34, 0x0B)).tpm2b(Bytes(34, 0x0C));
        return Answer{{plain(p.data())}};
      case tpm::cc::get_capability:
        return Answer{{handle_list({})}};
      case tpm::cc::start_auth_session:
        p.u32(session_handle).tpm2b(Bytes(32, 0x5A));
        return Answer{{plain(p.data())}};
      case tpm::cc::policy_secret:
        if (drop_at_policy_secret) return Answer{{}, true};
        if (policy_secret != 0) return Answer{{refusal(policy_secret)}};
        p.u16(0).u16(tpm::tag::auth_secret).u32(tpm::handle::null).u16(0);
        return Answer{{with_session({}, p.data())}};
      case tpm::cc::flush_context:
        return Answer{{plain({})}};
      case tpm::cc::sign:
        return Answer{{refusal(sign)}};
      default:
        return Answer{{refusal(0x143)}};
    }
  }

  Device device() {
    auto device = Device::from_str("tpm://localhost/run/tpm.sock", nullptr, os);
    EXPECT_TRUE(device) << device.error().report();
    return std::move(*device);
  }

  std::vector<std::uint32_t> codes() const {
    std::vector<std::uint32_t> out;
    for (const auto& c : os->commands) out.push_back(command_code(c));
    return out;
  }
  std::size_t sent(std::uint32_t code) const {
    return static_cast<std::size_t>(std::ranges::count(codes(), code));
  }
};

tpm2::Status status_of(const Device& device) {
  auto status = device.get_status();
  EXPECT_TRUE(status) << status.error().report();
  if (!status) return {};
  return std::get<tpm2::Status>(*status);
}

// What each command answers for a key that is not this tool's: handle-occupied (the test
// reports a failed template check), never a key.
void expect_every_command_refuses(const Device& device, const std::string& why) {
  for (const auto& [what, result] : {std::pair{"key", device.get_keypair(false)},
                                     std::pair{"pubkey", device.get_existing_keypair()},
                                     std::pair{"key --generate", device.get_keypair(true)},
                                     std::pair{"provision", device.provision()}}) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::HandleOccupied);
    EXPECT_EQ(result.error().message(),
              "TPM handle 0x81030000 holds a key this tool did not make: " + why +
                  "; nothing was changed");
  }
  const auto tests = device.get_tests();
  ASSERT_TRUE(tests);
  const auto template_test = (*tests)[0].run();
  ASSERT_TRUE(template_test);
  EXPECT_FALSE(passed(*template_test));
}

TEST(TpmOwnership, AKeyWithoutNoDaIsForeignAndNeverSentAnAuthorisation) {
  Unit unit;
  unit.key.attributes &= ~tpm::attr::no_da;  // the template of keys an earlier build made
  const auto device = unit.device();
  const auto status = status_of(device);
  EXPECT_EQ(status.state, tpm2::KeyState::Foreign);
  EXPECT_FALSE(status.key);
  const std::string why =
      "its template lacks noDA, which this tool's key has (an earlier build made keys without "
      "it): a key without noDA is never sent an authorisation, since a wrong one would count "
      "toward the TPM's dictionary-attack lockout";
  EXPECT_EQ(status.why_foreign, why);
  expect_every_command_refuses(device, why);
  for (const auto code : {tpm::cc::start_auth_session, tpm::cc::policy_secret, tpm::cc::sign,
                          tpm::cc::evict_control, tpm::cc::create_primary})
    EXPECT_EQ(unit.sent(code), 0u) << tpm::command_name(code);
}

// PolicySecret's refusals of the empty authorisation make the key foreign, with the TPM's code
// in the reason; nothing else is sent to the key, and the session is flushed.
TEST(TpmOwnership, AKeyThatRefusesTheEmptyAuthorisationIsForeignAndKept) {
  const std::pair<std::uint32_t, std::string> refusals[] = {
      {0x9A2,
       "TPM_RC_BAD_AUTH (0x9a2): the authorization failed without lockout implications, "
       "session 1"},
      {0x98E,
       "TPM_RC_AUTH_FAIL (0x98e): the authorization check failed and the lockout counter "
       "went up, session 1"},
  };
  for (const auto& [code, text] : refusals) {
    SCOPED_TRACE(text);
    Unit unit;
    unit.policy_secret = code;
    const auto device = unit.device();
    const auto status = status_of(device);
    const std::string why = "it refuses the empty authorisation this tool's key has (" + text + ")";
    EXPECT_EQ(status.state, tpm2::KeyState::Foreign);
    EXPECT_EQ(status.why_foreign, why);
    EXPECT_EQ(unit.codes(),
              (std::vector<std::uint32_t>{tpm::cc::read_public, tpm::cc::start_auth_session,
                                          tpm::cc::policy_secret, tpm::cc::flush_context}));
    EXPECT_EQ(u32_at(unit.os->commands.back(), 10), session_handle);
    // The proof names the key, authorised by the empty password, in the session.
    EXPECT_EQ(u32_at(unit.os->commands[2], 10), 0x81030000u);
    EXPECT_EQ(u32_at(unit.os->commands[2], 14), session_handle);

    expect_every_command_refuses(device, why);
    for (const auto never :
         {tpm::cc::sign, tpm::cc::evict_control, tpm::cc::create_primary, tpm::cc::create})
      EXPECT_EQ(unit.sent(never), 0u) << tpm::command_name(never);
    EXPECT_EQ(unit.sent(tpm::cc::start_auth_session), unit.sent(tpm::cc::flush_context));
  }
}

TEST(TpmOwnership, AProvedKeyIsThisToolsAndProvedOncePerRun) {
  Unit unit;
  const auto device = unit.device();
  const auto status = status_of(device);
  ASSERT_EQ(status.state, tpm2::KeyState::Provisioned) << status.why_foreign;
  EXPECT_EQ(unit.codes(),
            (std::vector<std::uint32_t>{tpm::cc::read_public, tpm::cc::start_auth_session,
                                        tpm::cc::policy_secret, tpm::cc::flush_context}));
  // key, and the three self-tests that each read the handle, prove nothing again.
  ASSERT_TRUE(device.get_keypair(false));
  const auto tests = device.get_tests();
  ASSERT_TRUE(tests);
  const auto template_test = (*tests)[0].run();
  ASSERT_TRUE(template_test && passed(*template_test));
  EXPECT_EQ(unit.sent(tpm::cc::start_auth_session), 1u);
  EXPECT_EQ(unit.sent(tpm::cc::read_public), 3u);
}

// A proof that fails otherwise is an error, not a verdict on the key; a session whose
// connection broke is flushed over a new one (a socket's sessions outlive its connection).
TEST(TpmOwnership, AProofThatCannotFinishIsAnErrorAndLeavesNoSession) {
  {
    Unit unit;
    unit.policy_secret = 0x101;  // TPM_RC_FAILURE
    const auto status = unit.device().get_status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), Error::Kind::ChipFailed);
    EXPECT_EQ(unit.codes().back(), tpm::cc::flush_context);
  }
  Unit unit;
  unit.drop_at_policy_secret = true;
  {
    const auto device = unit.device();
    const auto generated = device.get_keypair(true);
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().kind(), Error::Kind::NoAnswer) << generated.error().report();
  }
  EXPECT_EQ(unit.codes().back(), tpm::cc::flush_context);
  EXPECT_EQ(u32_at(unit.os->commands.back(), 10), session_handle);
  EXPECT_EQ(unit.os->connects, 2);
  EXPECT_EQ(unit.sent(tpm::cc::evict_control), 0u);
}

// A dictionary-attack lockout, wherever the TPM reports it, is permission with what ends it.
TEST(TpmOwnership, ALockoutSaysWhatEndsIt) {
  Unit unit;
  unit.sign = 0x921;
  const auto keypair = unit.device().get_existing_keypair();
  ASSERT_TRUE(keypair) << keypair.error().report();
  const auto signature = keypair->sign(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(signature);
  const Error error = Error::from(signature.error());
  EXPECT_EQ(error.kind(), Error::Kind::Permission);
  EXPECT_NE(error.report().find("its lockout recovery time has passed (`tpm2_getcap "
                                "properties-variable`), or at once when the holder of its "
                                "lockout authorisation runs `tpm2_dictionarylockout -c`"),
            std::string::npos)
      << error.report();
}

}  // namespace
}  // namespace tarnwick
