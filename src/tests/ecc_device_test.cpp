// The secure-element device and its commands against a simulated chip: in this process, and on a
// pseudo-terminal (single-wire link) from blank to provisioned.
#include <botan/chacha_rng.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ecc608_sim/chip.hpp>
#include <ecc608_sim/eeprom.hpp>
#include <ecc608_sim/hardware_priority.hpp>
#include <ecc608_sim/simulated_system.hpp>
#include <ecc608_sim/swi_link.hpp>
#include <uart_like_system.hpp>
#include <regex>
#include <thread>

#include "tarnwick/cmd/config.hpp"
#include "tarnwick/cmd/info.hpp"
#include "tarnwick/cmd/key.hpp"
#include "tarnwick/cmd/provision.hpp"
#include "tarnwick/cmd/test.hpp"
#include "tarnwick/output.hpp"

namespace tarnwick {
namespace {

struct SimulatedChip {
  SimulatedChip()
      : rng(Botan::secure_vector<std::uint8_t>(32, 0x5a)),
        chip(ecc608_sim::blank_eeprom(ecc608_sim::default_serial, ecc608_sim::default_revision,
                                      /*i2c=*/false),
             ecc608_sim::pty_settings(), ecc608_sim::Faults{}, rng),
        pty(std::move(*ecc608_sim::SwiPty::open("/dev/ttySIMfront" + std::to_string(::getpid())))),
        wire(chip, [this] { return pty.at_wake_baud(); }),
        server([this](std::stop_token stop) {
          (void)ecc608_sim::answer_like_hardware();
          (void)pty.serve(wire, stop);
        }) {}

  Botan::ChaCha_RNG rng;
  ecc608_sim::Chip chip;
  ecc608_sim::SwiPty pty;
  ecc608_sim::SwiWire wire;
  std::jthread server;
};

class Captured {
 public:
  Captured()
      : scope_([this](std::string_view s) -> Result<void> {
          text += s;
          return {};
        }) {}
  std::string text;

 private:
  ScopedOutput scope_;
};

std::string key_of(const std::string& document) {
  std::smatch m;
  const std::regex key_doc(R"re(\{\n  "key": "(1\w+)",\n  "name": "[a-z]+-[a-z]+-[a-z]+"\n\}\n)re");
  EXPECT_TRUE(std::regex_match(document, m, key_doc)) << document;
  return m.size() > 1 ? m[1].str() : "";
}

// A device on a simulated chip in this process, reached through its URL.
Device device_on(const ecc608_sim::SimulatedSystem& sim, const std::string& query) {
  auto device = Device::from_str("ecc://i2c-1" + query, sim.system());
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

TEST(EccDevice, LifeOfAChipFromBlankToProvisioned) {
  SimulatedChip sim;
  auto opened =
      Device::from_str(sim.pty.device_url(), std::make_shared<test_support::UartLikeSystem>(sim.pty));
  if (!opened && opened.error().causes().size() > 0 &&
      opened.error().causes().front() == "serial port error")
    GTEST_SKIP() << "simulated chip unreachable: " << opened.error().report();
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
    for (int s = 0; s < 16; ++s) {
      EXPECT_EQ(sim.chip.eeprom().config[20 + 2 * s], 0x97) << "slot " << s;
      EXPECT_EQ(sim.chip.eeprom().config[21 + 2 * s], 0x20) << "slot " << s;
      EXPECT_EQ(sim.chip.eeprom().config[96 + 2 * s], 0x33) << "slot " << s;
      EXPECT_EQ(sim.chip.eeprom().config[97 + 2 * s], 0x00) << "slot " << s;
    }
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
                            ecc::serialize_bytes(ecc608_sim::default_serial) + "\"\n}\n");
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
    // Reading the key takes one command, each signature three: the chip dies during the fourth.
    sim.chip.faults().die_after = sim.chip.commands_received() + 1 + 3 * 3;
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
