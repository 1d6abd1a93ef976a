// Provisioning against a simulated chip in this process: the key is made before the data lock,
// every command answers by the unit's state, and a slot is called empty only on a clear answer.
#include <gtest/gtest.h>

#include <ecc608_sim/chip.hpp>
#include <ecc608_sim/eeprom.hpp>
#include <ecc608_sim/simulated_system.hpp>
#include <secure_element/ecc.hpp>
#include <secure_element/transport.hpp>
#include <algorithm>
#include <functional>
#include <regex>

#include "tarnwick/cmd/bench.hpp"
#include "tarnwick/cmd/csr.hpp"
#include "tarnwick/cmd/key.hpp"
#include "tarnwick/cmd/provision.hpp"
#include "tarnwick/cmd/pubkey.hpp"
#include "tarnwick/cmd/sign.hpp"
#include "tarnwick/cmd/status.hpp"
#include "tarnwick/cmd/test.hpp"
#include "captured_output.hpp"
#include "tarnwick/output.hpp"

namespace tarnwick {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ecc608_sim::Eeprom;
using ecc608_sim::SimulatedSystem;

using Captured = test_support::CapturedOutput;

SimulatedSystem::Builder chip_on(secure_element::Link link) {
  return link == secure_element::Link::I2c ? SimulatedSystem::i2c() : SimulatedSystem::swi();
}

Device device_on(const SimulatedSystem& sim) {
  const std::string url = "ecc://" + sim.path().substr(sim.path().rfind('/') + 1);
  auto device = Device::from_str(url, sim.system());
  EXPECT_TRUE(device) << device.error().report();
  return std::move(*device);
}

// The key string in a document that has one ("key": "1...").
std::string key_in(const std::string& document) {
  std::smatch m;
  if (!std::regex_search(document, m, std::regex(R"re("key": "(1\w+)")re"))) return "";
  return m[1].str();
}

bool is_opcode(const Bytes& packet, std::uint8_t opcode) {
  return packet.size() > 1 && packet[1] == opcode;
}

// Opcodes of the commands that make, read or use a key.
bool key_command(const Bytes& packet) {
  return is_opcode(packet, 0x40) || is_opcode(packet, 0x41) || is_opcode(packet, 0x43);
}

// A blank chip's provisioning run: the chip's memory afterwards and the key it printed. The
// fixtures below are made from it.
struct Run {
  Eeprom eeprom;
  std::string key;
};
const Run& provisioning_run() {
  static const Run run = [] {
    const auto sim = SimulatedSystem::i2c().seed(3).build();
    Captured out;
    const auto done = cmd::provision::Cmd{}.run(device_on(sim));
    EXPECT_TRUE(done) << done.error().report();
    return Run{sim.chip().eeprom(), key_in(out.text)};
  }();
  return run;
}

Eeprom provisioned() {
  return provisioning_run().eeprom;
}

Eeprom blank() {
  return ecc608_sim::blank_eeprom();
}

// Cut short after its configuration lock: data unlocked, and slot 0 still holds the key of the
// interrupted run, which was never printed.
Eeprom configured() {
  Eeprom e = provisioned();
  e.config[86] = 0x55;
  return e;
}

// Both locked, slot 0 never given a key (an older build locked the data zone first).
Eeprom locked_without_key() {
  Eeprom e = provisioned();
  e.has_key[0] = false;
  e.keys[0] = {};
  return e;
}

// Both locked, and slot 0 holds a key without a compact form: key --generate on a finished unit
// drew six such keys in a row, and the old key is gone.
Eeprom uncompactable_key() {
  static const Eeprom eeprom = [] {
    const auto sim =
        SimulatedSystem::i2c().eeprom(provisioned()).faults({.noncompact_genkeys = 6}).build();
    Captured out;
    const auto generated = cmd::key::Cmd{true}.run(device_on(sim));
    EXPECT_EQ(generated ? "ok" : error_kind::name(generated.error().kind()), "key-not-compact");
    return sim.chip().eeprom();
  }();
  return eeprom;
}

// Configuration locked with another key configuration word in slot 5, data unlocked.
Eeprom foreign() {
  Eeprom e = configured();
  e.config[96 + 2 * 5] = 0x13;
  return e;
}

// Both zones locked, with another key configuration word in slot 5; slot 0 holds its key.
Eeprom foreign_locked() {
  Eeprom e = provisioned();
  e.config[96 + 2 * 5] = 0x13;
  return e;
}

bool same_memory(const Eeprom& a, const Eeprom& b) {
  return a.config == b.config && a.data == b.data && a.otp == b.otp && a.has_key == b.has_key &&
         a.keys == b.keys;
}

class Provisioning : public testing::TestWithParam<secure_element::Link> {};

INSTANTIATE_TEST_SUITE_P(Links, Provisioning,
                         testing::Values(secure_element::Link::I2c, secure_element::Link::Swi),
                         [](const testing::TestParamInfo<secure_element::Link>& info) {
                           return info.param == secure_element::Link::I2c ? "I2c" : "Swi";
                         });

// A blank chip and a configured one (a run cut before its data lock) are finished the same way:
// the key is made while the data zone is unlocked, and the data lock is the run's last command.
// The key printed is the one the unit keeps.
TEST_P(Provisioning, MakesTheKeyBeforeTheDataLock) {
  for (const auto& [name, fixture] :
       {std::pair{"blank", &blank}, std::pair{"configured", &configured}}) {
    SCOPED_TRACE(name);
    const auto sim = chip_on(GetParam()).eeprom(fixture()).seed(5).build();
    const Device device = device_on(sim);
    Captured out;
    const auto done = cmd::provision::Cmd{}.run(device);
    ASSERT_TRUE(done) << done.error().report();

    const auto commands = sim.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(Bytes(commands.back().begin(), commands.back().begin() + 3),
              (Bytes{0x07, 0x17, 0x81}))
        << "the data lock comes last";
    const auto genkey = std::find_if(commands.begin(), commands.end(), [](const Bytes& p) {
      return is_opcode(p, 0x40) && p[2] == 0x04;
    });
    ASSERT_NE(genkey, commands.end());
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const Bytes& p) { return is_opcode(p, 0x17) && p[2] == 0x81; }),
              1);
    EXPECT_TRUE(sim.chip().eeprom().data_locked());

    const std::string printed = key_in(out.text);
    ASSERT_NE(printed, "");
    // The key an interrupted run left in the slot was never printed, and is replaced.
    if (fixture == &configured) EXPECT_NE(printed, provisioning_run().key);
    Captured key;
    ASSERT_TRUE(cmd::key::Cmd{false}.run(device));
    EXPECT_EQ(key_in(key.text), printed);
    Captured status;
    ASSERT_TRUE(cmd::status::Cmd{}.run(device));
    EXPECT_EQ(key_in(status.text), printed);
    EXPECT_NE(status.text.find(R"("state": "provisioned")"), std::string::npos) << status.text;
  }
}

// A key that is not compactable is drawn again before the data lock; after six such draws the
// run stops with the data zone unlocked, and the next provision finishes the unit.
TEST_P(Provisioning, SixBadKeysLeaveAUnitThatTheNextProvisionFinishes) {
  const auto sim = chip_on(GetParam()).faults({.noncompact_genkeys = 7}).build();
  const Device device = device_on(sim);
  {
    Captured out;
    const auto first = cmd::provision::Cmd{}.run(device);
    ASSERT_FALSE(first);
    // Chance, not a refusal: a station runs the command again.
    EXPECT_EQ(first.error().kind(), Error::Kind::KeyNotCompact);
    EXPECT_TRUE(error_kind::retry(first.error().kind()));
    EXPECT_EQ(first.error().causes(),
              (std::vector<std::string>{
                  "not a compact key",
                  "6 keys drawn in a row were not compactable, which happens by chance about "
                  "once in 64 runs; run the command again"}));
    EXPECT_EQ(out.text, "");
    EXPECT_FALSE(sim.chip().eeprom().data_locked());
    EXPECT_TRUE(sim.chip().eeprom().config_locked());
  }
  Captured out;
  const auto second = cmd::provision::Cmd{}.run(device);
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_TRUE(sim.chip().eeprom().data_locked());
  Captured key;
  ASSERT_TRUE(cmd::key::Cmd{false}.run(device));
  EXPECT_EQ(key_in(key.text), key_in(out.text));
}

// A lost reply of the data lock is settled by reading the lock byte: the run succeeds once.
TEST_P(Provisioning, LostReplyOfTheDataLockIsSettledByTheLockByte) {
  const auto sim = chip_on(GetParam())
                       .faults({.reply_fault = ecc608_sim::ReplyFault{.opcode = 0x17,
                                                                      .occurrence = 2}})
                       .build();
  const Device device = device_on(sim);
  Captured out;
  const auto done = cmd::provision::Cmd{}.run(device);
  ASSERT_TRUE(done) << done.error().report();
  Captured key;
  ASSERT_TRUE(cmd::key::Cmd{false}.run(device));
  EXPECT_EQ(key_in(key.text), key_in(out.text));
}

// Every command on every unit state: what it answers (its kind, "ok", or "fail" for a test report
// that failed), and that on a unit without a data lock nothing that makes or reads a key is sent.
TEST_P(Provisioning, EveryCommandAnswersByTheUnitState) {
  struct Command {
    const char* name;
    std::function<Result<void>(const Device&)> run;
  };
  const std::vector<Command> commands = {
      {"provision", [](const Device& d) { return cmd::provision::Cmd{}.run(d); }},
      {"key", [](const Device& d) { return cmd::key::Cmd{false}.run(d); }},
      {"key --generate", [](const Device& d) { return cmd::key::Cmd{true}.run(d); }},
      {"pubkey", [](const Device& d) { return cmd::pubkey::Cmd{}.run(d); }},
      {"sign", [](const Device& d) { return cmd::sign::Cmd{{.hex = "0102"}}.run(d); }},
      {"csr", [](const Device& d) { return cmd::csr::Cmd{"CN=unit"}.run(d); }},
      {"bench", [](const Device& d) { return cmd::bench::Cmd{1}.run(d); }},
      {"test", [](const Device& d) { return cmd::test::Cmd{1}.run(d); }},
      {"status", [](const Device& d) { return cmd::status::Cmd{}.run(d); }},
  };
  struct Row {
    const char* state;
    Eeprom (*fixture)();
    bool data_locked;
    // One outcome per command, in the order above.
    std::vector<std::string> outcomes;
    // The Info revision: another part of the family is never provisioned.
    std::array<std::uint8_t, 4> revision = ecc608_sim::default_revision;
  };
  const std::string np = "not-provisioned";
  const std::string lf = "locked-foreign";
  const std::string uk = "uncompactable-key";
  const Row rows[] = {
      {"blank", &blank, false, {"ok", np, np, np, np, np, np, "fail", "ok"}},
      {"configured", &configured, false, {"ok", np, np, np, np, np, np, "fail", "ok"}},
      {"provisioned",
       &provisioned,
       true,
       {"already-provisioned", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"}},
      {"locked-without-key",
       &locked_without_key,
       true,
       {"locked-without-key", "chip-refused", "ok", "chip-refused", "chip-refused",
        "chip-refused", "chip-refused", "fail", "ok"}},
      // Provision finishes it with a new key, as key --generate does.
      {"uncompactable-key",
       &uncompactable_key,
       true,
       {"ok", uk, "ok", uk, uk, uk, uk, "fail", "ok"}},
      // Run provision would be refused: the commands give its refusal.
      {"foreign", &foreign, false, {lf, lf, lf, lf, lf, lf, lf, "fail", "ok"}},
      {"foreign, both locked",
       &foreign_locked,
       true,
       {"locked-foreign", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"}},
      {"another part",
       &blank,
       false,
       {"unsupported-part", "unsupported-part", "unsupported-part", "unsupported-part",
        "unsupported-part", "unsupported-part", "unsupported-part", "fail", "ok"},
       {0x00, 0x00, 0x50, 0x00}},
  };
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      SCOPED_TRACE(std::string(row.state) + ": " + commands[c].name);
      ecc608_sim::Settings settings;
      settings.revision = row.revision;
      const auto sim =
          chip_on(GetParam()).eeprom(row.fixture()).settings(settings).seed(4).build();
      const Eeprom before = sim.chip().eeprom();
      Captured out;
      const auto result = commands[c].run(device_on(sim));
      const std::string outcome =
          !result ? std::string(error_kind::name(result.error().kind()))
          : out.text.find("\"result\": \"fail\"") != std::string::npos ? "fail"
                                                                        : "ok";
      EXPECT_EQ(outcome, row.outcomes[c]) << (result ? out.text : result.error().report());
      const bool refused = outcome != "ok" && outcome != "fail";
      if (refused) {
        EXPECT_EQ(out.text, "");
      }
      if (outcome != "ok" && std::string(commands[c].name) != "key --generate") {
        EXPECT_TRUE(same_memory(sim.chip().eeprom(), before)) << "the unit was changed";
      }
      if (!row.data_locked && std::string(commands[c].name) != "provision" &&
          std::string(commands[c].name) != "status") {
        const auto sent = sim.commands();
        EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), key_command))
            << "a key command reached a unit without its data lock";
        // Provision's own refusal where it would refuse the unit, else "run provision".
        const std::string why =
            row.revision != ecc608_sim::default_revision ? "unsupported part"
            : row.fixture == &foreign ? "the configuration zone is locked with other configuration"
                                      : "the unit is not provisioned";
        const std::string text = result ? out.text : result.error().report();
        EXPECT_NE(text.find(why), std::string::npos) << text;
      }
    }
  }
}

// Provision on a finished unit keeps the chip's refusal of the first configuration write as its
// first line, and names the key the unit keeps.
TEST_P(Provisioning, ProvisionedUnitIsRefusedWithItsKey) {
  const auto sim = chip_on(GetParam()).eeprom(provisioned()).build();
  const Device device = device_on(sim);
  Captured key;
  ASSERT_TRUE(cmd::key::Cmd{false}.run(device));
  const auto again = device.provision();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::AlreadyProvisioned);
  const std::string name = key.text.substr(key.text.find("\"name\": \"") + 9);
  EXPECT_EQ(again.error().report(),
            "ecc error ExecError\n\nCaused by:\n"
            "    0: the unit is already provisioned: nothing was written, locked or generated\n"
            "    1: its key is " +
                key_in(key.text) + " (" + name.substr(0, name.find('"')) + ")");
  // Read the zone, read the key, and one write that the chip refused.
  const auto sent = sim.commands();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Bytes& p) { return is_opcode(p, 0x12); }),
            1);
}

// Whether a slot holds a key, told from the chip's answers on a unit locked without a key (its
// GenKey public read is refused) or on a provisioned one. Only a refusal whose CRC holds, followed
// by KeyValid 00 00 00 00, says "no key"; anything else stops with a kind a station retries.
TEST_P(Provisioning, ASlotIsEmptyOnlyOnAClearAnswer) {
  const Bytes refused{0x04, 0x0F, 0x23, 0x42};
  const Bytes refused_bad_crc{0x04, 0x0F, 0x00, 0x00};
  const Bytes parse_error{0x04, 0x03, 0x83, 0x42};
  const auto times = [](int n, const Bytes& packet) {
    return std::deque<Bytes>(static_cast<std::size_t>(n), packet);
  };
  const auto then = [](std::deque<Bytes> a, const std::deque<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Row {
    const char* name;
    Eeprom (*fixture)();
    ecc608_sim::Faults faults;
    std::string want;  // "key", "none", or the error kind
  };
  const Row rows[] = {
      {"provisioned slot", &provisioned, {}, "key"},
      {"key without a compact form", &uncompactable_key, {}, "uncompactable"},
      {"refused, KeyValid 0", &locked_without_key, {}, "none"},
      {"no key and KeyValid 0 as answered",
       &locked_without_key,
       {.answer_next = {refused, ecc608_sim::data_packet(Bytes{0, 0, 0, 0})}},
       "none"},
      {"public-key read never answered", &locked_without_key, {.drop_next = 10}, "no-answer"},
      {"refusal with a bad CRC", &locked_without_key, {.answer_next = times(10, refused_bad_crc)},
       "no-answer"},
      {"public-key read refused as a parse error", &locked_without_key,
       {.answer_next = {parse_error}}, "no-answer"},
      {"answer off the curve", &locked_without_key,
       {.answer_next = {ecc608_sim::data_packet(Bytes(64, 0x01))}}, "no-answer"},
      {"KeyValid never answered", &locked_without_key,
       {.answer_next = then({refused}, times(10, Bytes{0x07, 0, 0, 0, 0, 0, 0}))}, "no-answer"},
      {"KeyValid refused", &locked_without_key, {.answer_next = {refused, parse_error}},
       "no-answer"},
      {"KeyValid says there is a key", &locked_without_key,
       {.answer_next = {refused, ecc608_sim::data_packet(Bytes{1, 0, 0, 0})}}, "no-answer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto sim = chip_on(GetParam()).eeprom(row.fixture()).build();
    auto transport =
        secure_element::TransportProtocol::from_path(sim.path(), 0x60, sim.system());
    ASSERT_TRUE(transport);
    secure_element::Ecc ecc(std::move(*transport));
    sim.chip().faults() = row.faults;
    const auto found = ecc::read_slot_key(ecc, 0);
    const std::string got = !found ? std::string(error_kind::name(found.error().kind()))
                            : found->holds == ecc::SlotHolds::Key     ? "key"
                            : found->holds == ecc::SlotHolds::Nothing ? "none"
                                                                      : "uncompactable";
    EXPECT_EQ(got, row.want) << (found ? "" : found.error().report());
    if (!found) {
      EXPECT_NE(found.error().report().find("whether slot 0 holds a key is not clear"),
                std::string::npos)
          << found.error().report();
    }
    const auto sent = sim.commands();
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(),
                             [](const Bytes& p) { return is_opcode(p, 0x40) && p[2] == 0x04; }));
  }
}

// Provision and status on a unit locked without a key whose public-key read is not answered
// clearly: both stop with a retryable kind, and provision writes, locks and makes nothing.
TEST_P(Provisioning, UnclearAnswerStopsProvisionAndStatus) {
  for (const char* command : {"provision", "status"}) {
    SCOPED_TRACE(command);
    const auto sim = chip_on(GetParam())
                         .eeprom(locked_without_key())
                         .faults({.status_for_opcode = {{0x40, 0x03}}})
                         .build();
    const Eeprom before = sim.chip().eeprom();
    Captured out;
    const Device device = device_on(sim);
    const auto result = std::string(command) == "provision" ? cmd::provision::Cmd{}.run(device)
                                                            : cmd::status::Cmd{}.run(device);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::NoAnswer) << result.error().report();
    EXPECT_EQ(out.text, "");
    EXPECT_TRUE(same_memory(sim.chip().eeprom(), before));
  }
}

}  // namespace
}  // namespace tarnwick
