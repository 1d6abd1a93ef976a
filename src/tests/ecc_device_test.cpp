// The secure-element device and its commands against a simulated chip in this process, on both
// links, from blank to provisioned.
#include <gtest/gtest.h>

#include <chip_zone/provisioned.hpp>
#include <ecc608_sim/chip.hpp>
#include <ecc608_sim/eeprom.hpp>
#include <ecc608_sim/simulated_system.hpp>
#include <hex/hex.hpp>
#include <secure_element/command.hpp>
#include <regex>

#include "tarnwick/cmd/config.hpp"
#include "tarnwick/cmd/info.hpp"
#include "tarnwick/cmd/key.hpp"
#include "tarnwick/cmd/provision.hpp"
#include "tarnwick/cmd/test.hpp"
#include "captured_output.hpp"
#include "tarnwick/output.hpp"

namespace tarnwick {
namespace {

using Captured = test_support::CapturedOutput;

std::string key_of(const std::string& document) {
  std::smatch m;
  const std::regex key_doc(R"re(\{\n  "key": "(1\w+)",\n  "name": "[a-z]+-[a-z]+-[a-z]+"\n\}\n)re");
  EXPECT_TRUE(std::regex_match(document, m, key_doc)) << document;
  return m.size() > 1 ? m[1].str() : "";
}

// The URL of a simulated chip's node: ecc://i2c-1, ecc://ttySIM0, ...
std::string url_of(const ecc608_sim::SimulatedSystem& sim) {
  return "ecc://" + sim.path().substr(sim.path().rfind('/') + 1);
}

// A device on a simulated chip in this process, reached through its URL.
Device device_on(const ecc608_sim::SimulatedSystem& sim, const std::string& query) {
  auto device = Device::from_str(url_of(sim) + query, sim.system());
  EXPECT_TRUE(device) << device.error().report();
  return std::move(*device);
}

TEST(EccDevice, HasOneSignTestForEverySlotOfTheChip) {
  const auto sim = ecc608_sim::SimulatedSystem::i2c().build();
  for (const std::uint8_t slot : {0, 3, 15}) {
    const auto tests = device_on(sim, "?slot=" + std::to_string(slot)).get_tests();
    ASSERT_TRUE(tests) << tests.error().report();
    ASSERT_EQ(tests->size(), 1u);
    EXPECT_EQ((*tests)[0].name(), "sign(" + std::to_string(slot) + ")");
  }
}

// A slot the chip does not have is refused before the chip is asked anything, by every operation
// that uses the slot.
TEST(EccDevice, RefusesASlotAbove15BeforeTouchingTheChip) {
  for (const std::uint8_t slot : {16, 255}) {
    SCOPED_TRACE(slot);
    const auto sim = ecc608_sim::SimulatedSystem::i2c().build();
    const Device device = device_on(sim, "?slot=" + std::to_string(slot));
    const std::vector<std::string> want{"invalid ecc address"};
    const auto message = [](const auto& result) {
      return result ? std::vector<std::string>{"ok"}
                    : std::vector<std::string>{result.error().report()};
    };
    EXPECT_EQ(message(device.get_keypair(false)), want);
    EXPECT_EQ(message(device.get_keypair(true)), want);
    EXPECT_EQ(message(device.provision()), want);
    EXPECT_EQ(message(device.get_config()), want);
    EXPECT_EQ(message(device.get_tests()), want);
    EXPECT_TRUE(sim.commands().empty());
  }
}

// Only an ECC608, as its Info reply names it, is written to. Configuration bytes 4-7, which the
// chip maker says may differ from that reply, decide nothing. Another part is refused after the
// Info command alone, so that nothing is written or locked on it.
TEST(EccDevice, WritesOnlyToAPartWhoseInfoRevisionIsAnEcc608s) {
  using Revision = std::array<std::uint8_t, 4>;
  struct Case {
    Revision info;
    Revision config;  // bytes 4-7 of the configuration zone
    bool ecc608;
  };
  const Revision a{0x00, 0x00, 0x60, 0x02};
  const Case cases[] = {
      {a, a, true},
      {{0x00, 0x00, 0x60, 0x03}, a, true},
      {{0x00, 0x00, 0x60, 0x04}, a, true},
      {a, {0x00, 0x00, 0x50, 0x00}, true},
      {{0x00, 0x00, 0x50, 0x00}, a, false},
      {{0xde, 0xad, 0xbe, 0xef}, a, false},
      {{0x00, 0x00, 0x10, 0x02}, a, false},
      {{0x00, 0x00, 0x00, 0x00}, a, false},
  };
  for (const auto& c : cases) {
    const std::string info = hex::encode(c.info);
    SCOPED_TRACE("Info " + info + ", configuration bytes 4-7 " + hex::encode(c.config));
    const auto chip = [&c] {
      ecc608_sim::Settings settings;
      settings.revision = c.info;
      return ecc608_sim::SimulatedSystem::i2c()
          .eeprom(ecc608_sim::blank_eeprom(ecc608_sim::default_serial, c.config))
          .settings(settings)
          .build();
    };
    const auto only_info = [](const ecc608_sim::SimulatedSystem& sim) {
      for (const auto& packet : sim.commands()) {
        if (packet.at(1) != ecc608_sim::opcode::info) return false;
      }
      return !sim.commands().empty();
    };
    const std::string refusal = "unsupported part: Info revision " + info +
                                " is not an ECC608's (00006002 or later); nothing was written, "
                                "locked or generated";
    for (const bool provision : {true, false}) {
      SCOPED_TRACE(provision ? "provision" : "key --generate");
      const auto sim = chip();
      const auto before = sim.chip().eeprom();
      const Device device = device_on(sim, "");
      const auto made = provision ? device.provision() : device.get_keypair(true);
      if (c.ecc608) {
        if (provision) {
          EXPECT_TRUE(made) << made.error().report();
          const auto packets = sim.commands();
          EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const auto& packet) {
            return packet.at(1) == ecc608_sim::opcode::genkey;
          }));
        } else {
          // Past the part check, a blank unit keeps no key yet: the refusal is the unit state's.
          ASSERT_FALSE(made);
          EXPECT_EQ(made.error().kind(), Error::Kind::NotProvisioned) << made.error().report();
        }
        continue;
      }
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind(), Error::Kind::UnsupportedPart);
      EXPECT_EQ(made.error().report(), refusal);
      EXPECT_TRUE(only_info(sim));
      EXPECT_EQ(sim.chip().eeprom(), before);
    }
    const auto sim = chip();
    const auto status = device_on(sim, "").get_status();
    ASSERT_TRUE(status) << status.error().report();
    ASSERT_TRUE(std::holds_alternative<ecc::Status>(*status));
    EXPECT_EQ(std::get<ecc::Status>(*status).state,
              c.ecc608 ? ecc::ChipState::Blank : ecc::ChipState::Unsupported);
    EXPECT_EQ(only_info(sim), !c.ecc608) << "another part's zones are not read";
  }
}

// The same life on either link: the device layer does not care which one the chip is on.
class EccDeviceLife : public testing::TestWithParam<secure_element::Link> {
 protected:
  ecc608_sim::SimulatedSystem::Builder blank_chip() const {
    return GetParam() == secure_element::Link::I2c ? ecc608_sim::SimulatedSystem::i2c()
                                                   : ecc608_sim::SimulatedSystem::swi();
  }
};

INSTANTIATE_TEST_SUITE_P(Links, EccDeviceLife,
                         testing::Values(secure_element::Link::I2c, secure_element::Link::Swi),
                         [](const testing::TestParamInfo<secure_element::Link>& info) {
                           return info.param == secure_element::Link::I2c ? "I2c" : "Swi";
                         });

// Provisioning and key generation ask before they send the chip anything; refused, the chip
// hears nothing at all.
TEST_P(EccDeviceLife, RefusedChangeSendsTheChipNothing) {
  const auto sim = blank_chip().build();
  auto device = device_on(sim, "");
  int asked = 0;
  device.set_before_change([&asked]() -> Result<void> {
    ++asked;
    return fail(Error::Kind::Usage, "not now");
  });
  const auto provisioned = device.provision();
  ASSERT_FALSE(provisioned);
  EXPECT_EQ(provisioned.error().report(), "not now");
  const auto generated = device.get_keypair(true);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().report(), "not now");
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(sim.commands().empty());
  // Reading the slot changes nothing, and is not asked about.
  (void)device.get_keypair(false);
  EXPECT_EQ(asked, 2);
}

TEST_P(EccDeviceLife, FromBlankToProvisioned) {
  const auto sim = blank_chip().build();
  auto opened = Device::from_str(url_of(sim), sim.system());
  ASSERT_TRUE(opened) << opened.error().report();
  const Device device = std::move(*opened);

  {
    SCOPED_TRACE("blank chip: nothing locked");
    Captured out;
    ASSERT_TRUE(cmd::config::Cmd{}.run(device));
    EXPECT_NE(out.text.find("\"zone\": \"config\",\n      \"locked\": false"), std::string::npos)
        << out.text;
  }
  std::string provisioned;
  {
    SCOPED_TRACE("provision");
    Captured out;
    const auto done = cmd::provision::Cmd{}.run(device);
    ASSERT_TRUE(done) << done.error().report();
    provisioned = key_of(out.text);
    EXPECT_EQ(provisioned.substr(0, 2), "11");  // main-network ecc_compact
    // Every slot's words, both locks, and nothing else changed.
    EXPECT_EQ(sim.chip().eeprom().config,
              chip_zone::provisioned(chip_zone::Locks::Both,
                                     GetParam() == secure_element::Link::I2c));
  }
  {
    SCOPED_TRACE("key reads the provisioned key; --generate replaces it");
    Captured out;
    ASSERT_TRUE(cmd::key::Cmd{false}.run(device));
    EXPECT_EQ(key_of(out.text), provisioned);
    Captured generated;
    const auto done = cmd::key::Cmd{true}.run(device);
    ASSERT_TRUE(done) << done.error().report();
    EXPECT_NE(key_of(generated.text), provisioned);
  }
  {
    SCOPED_TRACE("info and config");
    Captured out;
    ASSERT_TRUE(cmd::info::Cmd{}.run(device));
    EXPECT_EQ(out.text, "{\n  \"info\": \"00006002\",\n  \"serial\": \"" +
                            hex::encode(ecc608_sim::default_serial) + "\"\n}\n");
    Captured config;
    ASSERT_TRUE(cmd::config::Cmd{}.run(device));
    EXPECT_NE(config.text.find("\"zone\": \"config\",\n      \"locked\": true"), std::string::npos);
    EXPECT_NE(config.text.find("\"zone\": \"data\",\n      \"locked\": true"), std::string::npos);
  }
  {
    SCOPED_TRACE("a second provisioning is refused at its first write and keeps the key");
    Captured before;
    ASSERT_TRUE(cmd::key::Cmd{false}.run(device));
    Captured out;
    const auto again = cmd::provision::Cmd{}.run(device);
    ASSERT_FALSE(again);
    EXPECT_EQ(out.text, "");
    Captured after;
    ASSERT_TRUE(cmd::key::Cmd{false}.run(device));
    EXPECT_EQ(after.text, before.text);
  }
  {
    SCOPED_TRACE("sign test: prints each signature until the chip fails");
    const auto tests = device.get_tests();
    ASSERT_TRUE(tests);
    ASSERT_EQ(tests->size(), 1u);
    EXPECT_EQ((*tests)[0].name(), "sign(0)");
    // Reading the lock bytes and the key takes two commands, each signature three: the chip dies
    // during the fourth.
    sim.chip().faults().die_after = sim.chip().commands_received() + 2 + 3 * 3;
    Captured out;
    ASSERT_TRUE(cmd::test::Cmd{}.run(device));
    const std::regex line(R"(\[48, \d+(, \d+)+\]\n)");
    const auto report = out.text.find("{\n");
    ASSERT_NE(report, std::string::npos) << out.text;
    const std::string lines = out.text.substr(0, report);
    std::size_t count = 0;
    for (std::sregex_iterator it(lines.begin(), lines.end(), line), end; it != end; ++it) ++count;
    EXPECT_EQ(count, 3u) << out.text;
    EXPECT_NE(out.text.find("\"sign(0)\": {\n      \"error\": \"signature error"),
              std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("\"result\": \"fail\",\n  \"tests\""), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick
