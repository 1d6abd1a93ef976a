/*
 * Runs the Ecc driver against a simulated chip, with most tests repeated on I2C and on SWI. A test
 * opens a driver on a chip image, optionally with faults or timings, calls one or more driver
 * methods, and then looks at both the result and what the simulator heard: packets, sleeps, idles
 * and clock times. Together they pin down which failures are retried, how often, what error comes
 * out at the end and how long a command may wait. The simulator and script belong to the fixture
 * and are replaced by each open(), so counts must be read before the next one.
 */
#include "secure_element/ecc.hpp"

#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <gtest/gtest.h>
#include <hex/hex.hpp>

#include <array>
#include <cerrno>
#include <functional>

#include "chip_rig.hpp"

namespace secure_element {
namespace {

using ecc608_sim::Eeprom;
using ecc608_sim::ExecTimes;
using ecc608_sim::Faults;
using ecc608_sim::ReplyFault;
using ecc608_sim::Settings;
using testing::Bytes;
using testing::Script;
using testing::SimulatedSystem;
namespace opcode = ecc608_sim::opcode;

// What the simulated chip answers to Info, and so the expected value wherever a test ends in
// success.
const Bytes revision{0x00, 0x00, 0x60, 0x02};

Bytes status(std::uint8_t s) { return ecc608_sim::status_packet(s); }
Bytes data(const Bytes& payload) { return ecc608_sim::data_packet(payload); }

// x and y of the curve's base point, a valid peer point whose shared secret can be predicted from
// the slot's public key.
const auto [gx, gy] = testing::base_point();

// A simulated chip on the link under test, and the driver's handle to it.
class EccOnLink : public ::testing::TestWithParam<Link> {
 protected:
  bool i2c() const { return GetParam() == Link::I2c; }
  Eeprom blank() const {
    return ecc608_sim::blank_eeprom(ecc608_sim::default_serial, ecc608_sim::default_revision, i2c());
  }
  Eeprom signing() const { return testing::locked_with_keys(i2c()); }

  // Builds a new simulator and a new script, so packets() and sleeps() count from the latest
  // open() only. Replies, faults and times must be configured in the builder, before the driver is
  // made.
  Ecc open(SimulatedSystem::Builder builder) {
    sim = builder.build();
    script = std::make_shared<Script>();
    auto t = TransportProtocol::from_path(sim.path(), 0x60, testing::scripted(sim.system(), script));
    EXPECT_TRUE(t.has_value());
    return Ecc(std::move(*t));
  }
  Ecc open(Eeprom eeprom, Faults faults = {}) {
    return open(testing::simulated(GetParam()).eeprom(std::move(eeprom)).faults(std::move(faults)));
  }
  // Starts from a blank, unlocked chip; tests that sign or use ECDH pass signing() instead.
  Ecc open(Faults faults = {}) { return open(blank(), std::move(faults)); }

  std::vector<Bytes> packets() const { return sim.commands(); }
  std::size_t sent() const { return packets().size(); }
  // Opcode and param1 of every packet the chip took.
  std::vector<std::pair<int, int>> commands() const {
    // A packet starts with its length, so the opcode is at index 1, param1 at 2 and the low byte
    // of param2, the slot or word address in these tests, at 3.
    std::vector<std::pair<int, int>> out;
    for (const auto& p : packets()) out.emplace_back(p[1], p[2]);
    return out;
  }
  std::size_t sleeps() const {
    // The simulator records power changes as one letter each: 's' for sleep and 'i' for idle.
    const auto words = sim.power_words();
    return static_cast<std::size_t>(std::count(words.begin(), words.end(), 's'));
  }

  // Gives the fixture a valid simulator before the first open(), which then replaces it.
  SimulatedSystem sim = testing::simulated(GetParam()).build();
  std::shared_ptr<Script> script;
};

INSTANTIATE_TEST_SUITE_P(Links, EccOnLink, ::testing::Values(Link::I2c, Link::Swi),
                         [](const auto& info) { return testing::link_name(info.param); });

// ---------------------------------------------------------------- the executor's retry rules

TEST_P(EccOnLink, RetryRules) {
  struct RetryCase {
    const char* name;
    Faults faults;
    std::optional<Error> error;  // nullopt: the Info data comes back
    std::size_t packets;
    // Sleeps follow attempts that drew a reply, even a damaged one, and not silent ones: nine
    // dropped commands and then data make ten packets but one sleep.
    std::size_t sleeps;
  };
  // Data that would be right but for one flipped bit in its last byte, which belongs to the CRC,
  // so the length check passes and only the CRC check can reject it.
  const Bytes bad_crc_info = [] {
    Bytes p = data(revision);
    p.back() ^= 0x01;
    return p;
  }();
  const RetryCase cases[] = {
      {"exec error stops at once", {.status_for_opcode = {{opcode::info, 0x0F}}},
       Error::ecc(EccError::Kind::ExecError), 1, 1},
      {"parse error stops at once", {.status_for_opcode = {{opcode::info, 0x03}}},
       Error::ecc(EccError::Kind::ParseError), 1, 1},
      {"comms error ten times", {.status_for_opcode = {{opcode::info, 0xFF}}},
       Error::gave_up({.last_status = EccError::Kind::CommsError}), 10, 10},
      {"bad crc ten times", {.corrupt_crc_next = 10}, Error::timeout(), 10, 10},
      {"silence ten times, never put to sleep", {.drop_next = 10}, Error::timeout(), 10, 0},
      {"wake reply is retried", {.status_for_opcode = {{opcode::info, 0x11}}},
       Error::gave_up({.last_status = EccError::unknown(0x11)}), 10, 10},
      {"fault, watchdog, self-test then data",
       {.answer_next = {status(0x05), status(0xEE), status(0x07)}}, std::nullopt, 4, 4},
      {"a damaged packet, then data", {.answer_next = {bad_crc_info}}, std::nullopt, 2, 2},
      {"success on the tenth attempt", {.drop_next = 9}, std::nullopt, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh chip for each case, because the fault counters are used up as commands arrive and
    // the packet counts must start from zero.
    Ecc ecc = open(c.faults);
    auto r = ecc.get_info();
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      // A valid status on the last tries gives gave_up with that status, while damaged replies and
      // silence give a plain timeout. 0x0F and 0x03 are final and come back as they are after one
      // packet.
      EXPECT_EQ(r.error(), *c.error) << r.error().debug();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(*r, revision);
    }
    EXPECT_EQ(sent(), c.packets);
    EXPECT_EQ(sleeps(), c.sleeps);
  }
}

// When the attempts run out, the error says what the chip answered last, and its kind tells a
// chip that kept failing on its own (through the wakes between attempts) from silence, damaged
// replies and a failing bus.
TEST_P(EccOnLink, GivingUpNamesTheChipsLastAnswer) {
  struct Case {
    const char* name;
    Faults faults;
    // A failure of the transfer itself, as opposed to a chip that stays silent on a working bus.
    // It is injected through the script, not through the simulator's faults.
    std::optional<std::error_code> transfers_fail;  // I2C only: every transfer fails so
    std::optional<error_kind::Kind> kind;          // nullopt: the Info data comes back
    std::vector<std::string> causes;
  };
  const auto eio = std::error_code(EIO, std::system_category());
  const Case cases[] = {
      {"self-test failure on every attempt", {.status_for_opcode = {{opcode::info, 0x07}}}, {},
       error_kind::Kind::ChipFailed, {"the chip's last answer: SelfTestError (0x07)"}},
      {"ECC fault on every attempt", {.status_for_opcode = {{opcode::info, 0x05}}}, {},
       error_kind::Kind::ChipFailed, {"the chip's last answer: Fault (0x05)"}},
      {"a self-test failure cleared by the next wake", {.answer_next = {status(0x07)}}, {},
       std::nullopt, {}},
      {"self-test failures, then silence",
       {.die_after = 3, .answer_next = {status(0x07), status(0x07), status(0x07)}},
       {}, error_kind::Kind::NoAnswer, {"the chip's last answer: SelfTestError (0x07)"}},
      {"silence", {.silent = true}, {}, error_kind::Kind::NoAnswer, {}},
      {"damaged replies", {.corrupt_crc_next = 10}, {}, error_kind::Kind::NoAnswer, {}},
      {"CommsError on every attempt", {.status_for_opcode = {{opcode::info, 0xFF}}}, {},
       error_kind::Kind::NoAnswer, {"the chip's last answer: CommsError (0xff)"}},
      {"the bus fails every transfer", {}, eio, error_kind::Kind::BusError,
       {"Input/output error (EIO) on /dev/i2c-1"}},
  };
  for (const auto& c : cases) {
    // The case names an I2C device and bus error in its expected cause, so it is left out on SWI.
    if (c.transfers_fail && !i2c()) continue;
    SCOPED_TRACE(c.name);
    testing::Rig rig(testing::simulated(GetParam()).eeprom(blank()).faults(c.faults));
    rig.script->transfer_failure = c.transfers_fail;
    // The path is passed to Ecc as well as to the transport; the expected bus error cause names
    // the device.
    Ecc ecc(std::move(*TransportProtocol::from_path(rig.sim.path(), 0x60, rig.sys)),
            rig.sim.path());
    const auto r = ecc.get_info();
    if (!c.kind) {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(*r, revision);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The message is the same for each kind of giving up, so callers have to go by the kind and
    // the causes to tell them apart.
    EXPECT_EQ(r.error().message(), "timeout/retry error");
    // Three self-test failures followed by silence count as NoAnswer, although the last status is
    // still listed as a cause: an old status does not make the chip a failed one.
    EXPECT_EQ(kind_of(r.error()), *c.kind) << error_kind::name(kind_of(r.error()));
    EXPECT_EQ(r.error().causes(), c.causes);
  }
}

TEST_P(EccOnLink, AnAttemptLimitOfZeroMeansOneAttemptAndNoSleepWhenNotAsked) {
  Ecc ecc = open({.status_for_opcode = {{opcode::info, 0xFF}}});
  // The arguments after the command are whether to sleep afterwards and the attempt limit. A limit
  // of zero is raised to one, so the command still goes out.
  EXPECT_EQ(ecc.send_command_retries(EccCommand::info(), false, 0).error(),
            Error::gave_up({.last_status = EccError::Kind::CommsError}));
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(sleeps(), 0u);
}

TEST_P(EccOnLink, EveryAttemptCarriesTheSamePacket) {
  // A comms error on each Read makes the driver use up its three attempts, so there are three
  // packets to compare.
  Ecc ecc = open({.status_for_opcode = {{opcode::read, 0xFF}}});
  (void)ecc.send_command_retries(EccCommand::read(false, Address::config(0x15)), true, 3);
  const auto p = packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], p[2]);
  // Compares the packet whole, length and CRC included, with one built by the simulator's own
  // code.
  EXPECT_EQ(p[0], ecc608_sim::command_packet(opcode::read, 0x00, 0x15));
}

// Only SWI wakes the chip by changing the baud rate, so this failure cannot be run on both links.
TEST(EccWake, AFailedWakeEndsTheCommandAtOnce) {
  testing::Rig rig(SimulatedSystem::swi("/dev/ttyS1"));
  rig.script->wake_baud_failure = std::make_error_code(std::errc::invalid_argument);
  Ecc ecc(std::move(*TransportProtocol::from_path(rig.sim.path(), 0x60, rig.sys)));
  EXPECT_EQ(ecc.get_info().error(), Error::timeout());
  EXPECT_EQ(std::count(rig.script->calls.begin(), rig.script->calls.end(), "baud 115200"), 1)
      << "one wake attempt only";
  // The failed wake also means that no command was put on the line.
  EXPECT_TRUE(rig.sim.heard().empty());
}

TEST(EccOpen, FromPathRejectsAnUnknownPathWithoutTouchingAnything) {
  EXPECT_EQ(Ecc::from_path("/dev/spidev0.0", 0x60).error(), Error::invalid_address());
}

// ---------------------------------------------------------------- configuration words

TEST_P(EccOnLink, SlotAndKeyConfigsReadTheirHalfOfTheWord) {
  // Slot 7's slot configuration is configuration bytes 34-35 (word 0x08, second half);
  // slot 15's is bytes 50-51 (word 0x0C); slot 6's key configuration is bytes 108-109.
  Eeprom e = blank();
  // Both halves of word 8 get different contents, so reading slot 6 where slot 7 was meant, or the
  // reverse, gives a different word.
  e.config[32] = 0x11;
  e.config[33] = 0x22;
  e.config[34] = 0x87;
  e.config[35] = 0x20;
  e.config[50] = 0xAB;
  e.config[51] = 0xCD;
  e.config[108] = 0x33;
  e.config[109] = 0x01;
  Ecc ecc = open(e);

  EXPECT_EQ(ecc.get_slot_config(7).value(), SlotConfig(0x8720));
  EXPECT_EQ(ecc.get_slot_config(6).value(), SlotConfig(0x1122));
  EXPECT_EQ(ecc.get_slot_config(15).value(), SlotConfig(0xABCD));
  EXPECT_EQ(ecc.get_key_config(6).value(), KeyConfig(0x3301));
  // Opcode 0x02 with param1 0x00 is a 4-byte Read; one is sent for each configuration, even for
  // slots 6 and 7, which share a word.
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{
                            {0x02, 0x00}, {0x02, 0x00}, {0x02, 0x00}, {0x02, 0x00}}));
  const auto p = packets();
  // Slot 7's word is at byte 20 + 2 * 7 = 34, in word 8; slot 6's key word is at byte 96 + 2 * 6 =
  // 108, in word 0x1B.
  EXPECT_EQ(p[0][3], 0x08);
  EXPECT_EQ(p[2][3], 0x0C);
  EXPECT_EQ(p[3][3], 0x1B);
}

TEST_P(EccOnLink, SlotsAbove15AreRejectedBeforeAnythingIsSent) {
  Ecc ecc = open();
  // Opening the transport may already have left calls in the script; they are cleared so that the
  // empty list below speaks for the rejected commands only.
  script->calls.clear();
  EXPECT_EQ(ecc.get_slot_config(16).error(), Error::invalid_address());
  EXPECT_EQ(ecc.get_key_config(16).error(), Error::invalid_address());
  EXPECT_EQ(ecc.genkey(GenKeyMode::Private, 16).error(), Error::invalid_address());
  EXPECT_EQ(ecc.genkey(GenKeyMode::Public, 255).error(), Error::invalid_address());
  const Bytes message{0x01, 0x02, 0x03};
  EXPECT_EQ(ecc.sign(16, message).error(), Error::invalid_address());
  EXPECT_EQ(ecc.ecdh(16, Bytes(32, 0x11), Bytes(32, 0x22)).error(), Error::invalid_address());
  // Not even a wake is made: the slot is checked before the driver touches the link.
  EXPECT_TRUE(script->calls.empty());
  EXPECT_TRUE(sim.heard().empty());
}

// A reply whose CRC holds but whose length is not the command's answers another command: the
// late reply of one the chip was still running when this one went out. It is never taken; the
// command is sent again and the chip's own answer comes. A Lock answered by another command's
// data must not pass for a lock that never ran.
TEST_P(EccOnLink, AReplyOfAnotherCommandsLengthIsNeverTaken) {
  struct Case {
    const char* name;
    Bytes reply;
    std::function<Result<Bytes>(Ecc&)> run;
    Bytes want;
  };
  // Brings the differently typed results of Info and Read to one type, so a single table can hold
  // them; done below does the same for commands that return nothing.
  const auto bytes = [](auto r) -> Result<Bytes> {
    if (!r) return std::unexpected(r.error());
    return Bytes(r->begin(), r->end());
  };
  const auto done = [](Result<void> r) -> Result<Bytes> {
    if (!r) return std::unexpected(r.error());
    return Bytes{};
  };
  const Bytes signature(64, 0x5A);
  const auto config = blank().config;
  // Word 21 covers bytes 84 to 87, the lock bytes among them, and block 0 covers bytes 0 to 31:
  // the real answers to the reads in the table.
  const Bytes locks(config.begin() + 84, config.begin() + 88);
  const Bytes block0(config.begin(), config.begin() + 32);
  const Case cases[] = {
      {"info answered by a signature", data(signature), [&](Ecc& e) { return bytes(e.get_info()); },
       revision},
      {"4-byte read answered by 2 bytes", data({0x97, 0x20}),
       [&](Ecc& e) { return bytes(e.read(false, Address::config(21))); }, locks},
      {"4-byte read answered by a success status", status(0),
       [&](Ecc& e) { return bytes(e.read(false, Address::config(21))); }, locks},
      {"32-byte read answered by 4 bytes", data(revision),
       [&](Ecc& e) { return bytes(e.read(true, Address::config(0))); }, block0},
      {"write answered by 4 bytes", data(revision),
       [&](Ecc& e) { return done(e.write(Address::config(0x06), Bytes{9, 8, 7, 6})); }, Bytes{}},
      {"lock answered by a signature", data(signature),
       [&](Ecc& e) { return done(e.set_locked(Zone::Config)); }, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One planted reply is given to the first attempt; after it the chip answers for itself.
    Ecc ecc = open({.answer_next = {c.reply}});
    const auto r = c.run(ecc);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(sent(), 2u) << "the foreign reply is followed by the command's own";
  }
  // The lock really ran, on the second attempt.
  EXPECT_TRUE(sim.chip().eeprom().config_locked());

  // Only foreign replies: the command gives up as unanswered, and never returns one of them.
  Ecc ecc = open({.answer_next = std::deque<Bytes>(10, data(signature))});
  const auto r = ecc.get_info();
  ASSERT_FALSE(r.has_value());
  // Ten foreign replies use up the ten attempts. Their CRC is good, yet they count as no answer:
  // the error is the plain timeout, with no last status.
  EXPECT_EQ(r.error(), Error::timeout()) << r.error().debug();
  EXPECT_EQ(sent(), 10u);
}

// ---------------------------------------------------------------- serial, locks, keys

TEST_P(EccOnLink, SerialIsBytes0To3Then8To12OfBlock0) {
  Eeprom e = blank();
  // Bytes 4 to 7 are the revision, which sits between the two parts of the serial and must not
  // appear in it.
  const Bytes block0{0x01, 0x23, 0xA1, 0xB2, 0x00, 0x00, 0x60, 0x02,
                     0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x01, 0x00, 0x00};
  std::copy(block0.begin(), block0.end(), e.config.begin());
  Ecc ecc = open(e);
  EXPECT_EQ(ecc.get_serial().value(),
            (Bytes{0x01, 0x23, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07}));
  // A single 32-byte Read, param1 0x80, brings both parts, so they come from the same answer.
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{0x02, 0x80}}));
  EXPECT_EQ(packets()[0][3], 0x00);
}

TEST_P(EccOnLink, LockStateReadsByte87ForConfigAndByte86ForData) {
  struct Case {
    std::uint8_t byte86, byte87;
    bool data_locked, config_locked;
  };
  // The mixed pairs catch the two bytes being swapped, and 0x01 with 0xFF shows that a byte other
  // than 0x55 is not enough to count as locked.
  for (const auto& c :
       {Case{0x55, 0x55, false, false}, Case{0x55, 0x00, false, true}, Case{0x00, 0x00, true, true},
        Case{0x00, 0x55, true, false}, Case{0x01, 0xFF, false, false}}) {
    Eeprom e = blank();
    e.config[86] = c.byte86;
    e.config[87] = c.byte87;
    Ecc ecc = open(e);
    EXPECT_EQ(ecc.get_locked(Zone::Data).value(), c.data_locked);
    EXPECT_EQ(ecc.get_locked(Zone::Config).value(), c.config_locked);
    // Word 0x15 is 21, bytes 84 to 87, which holds both lock bytes.
    EXPECT_EQ(packets()[0][3], 0x15);
  }
}

TEST_P(EccOnLink, LockSendsTheZonesLockMode) {
  Ecc ecc = open();
  ASSERT_TRUE(ecc.set_locked(Zone::Config));
  ASSERT_TRUE(ecc.set_locked(Zone::Data));
  // Bit 7 of the mode is set in both, which tells the chip to lock without comparing a CRC;
  // lock_config() leaves that bit clear.
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{0x17, 0x80}, {0x17, 0x81}}));
  EXPECT_TRUE(sim.chip().eeprom().config_locked());
  EXPECT_TRUE(sim.chip().eeprom().data_locked());
  // The chip refuses to lock a zone twice.
  EXPECT_EQ(ecc.set_locked(Zone::Config).error(), Error::ecc(EccError::Kind::ExecError));
  // A refusal on the first attempt is final: there is no retry and no look at the lock byte, since
  // no earlier Lock of this call can have caused it.
  EXPECT_EQ(sent(), 3u);
}

// A Lock whose reply went missing may still have locked the zone; the chip then refuses the
// retry, and only the lock byte tells the two apart.
TEST_P(EccOnLink, RefusedLockRetryIsCheckedAgainstTheLockByte) {
  struct Case {
    const char* name;
    bool locked_before;
    Faults faults;
    std::optional<Error> error;
    std::vector<std::pair<int, int>> commands;
  };
  const std::pair<int, int> lock{0x17, 0x80}, read_lock_word{0x02, 0x00};
  // Only a refusal that follows an unanswered or garbled attempt leads to the extra Read. With a
  // lost reply the second Lock is refused, byte 87 reads 0x00 and the call succeeds; with a lost
  // command the byte still reads 0x55 and the refusal stands.
  const Case cases[] = {
      {"lost reply, zone locked", false,
       {.reply_fault = ReplyFault{.opcode = opcode::lock, .corrupt = false}}, std::nullopt,
       {lock, lock, read_lock_word}},
      {"garbled reply (comms error), zone locked", true, {.answer_next = {status(0xFF)}},
       std::nullopt, {lock, lock, read_lock_word}},
      {"lost reply, zone still unlocked", false, {.drop_next = 1, .answer_next = {status(0x0F)}},
       Error::ecc(EccError::Kind::ExecError), {lock, lock, read_lock_word}},
      {"first attempt refused: locked before we came", true, {},
       Error::ecc(EccError::Kind::ExecError), {lock}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Eeprom e = blank();
    // Here the zone is locked beforehand, so the Lock after the garbled reply is refused just as
    // if the first one had done the locking.
    if (c.locked_before) e.config[87] = 0x00;
    Ecc ecc = open(e, c.faults);
    const auto locked = ecc.set_locked(Zone::Config);
    if (c.error) {
      ASSERT_FALSE(locked.has_value());
      EXPECT_EQ(locked.error(), *c.error);
    } else {
      EXPECT_TRUE(locked.has_value()) << locked.error().debug();
    }
    // The last case shares its starting state with the second but ends in an error, so the command
    // list is what shows that the attempt number decides.
    EXPECT_EQ(commands(), c.commands);
  }
}

// The configuration zone is locked with the CRC of what the host checked; the chip refuses when
// its zone is no longer that, and only a refused retry is checked against the lock byte.
TEST_P(EccOnLink, ConfigLockWithACrcLocksOnlyTheZoneThatWasChecked) {
  struct Case {
    const char* name;
    // Selects between the CRC of the zone as it was read and one that differs from it in a single
    // bit.
    bool right_crc;
    Faults faults;
    std::optional<Error> error;
    std::vector<std::pair<int, int>> commands;
  };
  // Mode 0x00 asks the chip to compare the CRC, unlike the 0x80 that set_locked() sends.
  const std::pair<int, int> lock{0x17, 0x00}, read_lock_word{0x02, 0x00};
  const Error refused = Error::ecc(EccError::Kind::ExecError);
  const Case cases[] = {
      {"the zone's CRC", true, {}, std::nullopt, {lock}},
      {"another CRC", false, {}, refused, {lock}},
      {"a word changed after the check", true, {.changed_word_before_config_lock = 5u}, refused,
       {lock}},
      {"lost reply, zone locked", true,
       {.reply_fault = ReplyFault{.opcode = opcode::lock, .corrupt = false}}, std::nullopt,
       {lock, lock, read_lock_word}},
      {"lost reply of a refusal", true,
       {.drop_next = 1, .changed_word_before_config_lock = 5u}, refused,
       {lock, lock, read_lock_word}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Eeprom e = blank();
    // Taken over the full zone before the chip is opened, so a word that changes on the chip
    // afterwards no longer matches it.
    const auto checked = crc(e.config);
    Ecc ecc = open(e, c.faults);
    const auto locked = ecc.lock_config(c.right_crc ? checked : checked ^ 1);
    if (c.error) {
      ASSERT_FALSE(locked.has_value());
      EXPECT_EQ(locked.error(), *c.error);
    } else {
      EXPECT_TRUE(locked.has_value()) << locked.error().debug();
    }
    // Success and the lock must go together on the chip itself: no error while it is unlocked, and
    // no lock behind a reported refusal.
    EXPECT_EQ(sim.chip().eeprom().config_locked(), !c.error);
    EXPECT_EQ(commands(), c.commands);
  }
}

TEST_P(EccOnLink, ConfigZoneIsReadAsFourBlocks) {
  Eeprom e = blank();
  // Bytes that equal their own position make a block read from the wrong address, or joined in the
  // wrong order, visible in the comparison.
  for (std::size_t i = 0; i < e.config.size(); ++i) {
    // Byte 16 is the I2C address; ChipMode (byte 19) bit 0 would move it to byte 85.
    if (i != 16 && i != 19) e.config[i] = static_cast<std::uint8_t>(i);
  }
  Ecc ecc = open(e);
  const auto zone = ecc.read_config_zone();
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(zone->bytes(), e.config);
  // The four Reads have param1 0x80, 32 bytes each, which makes up the 128-byte zone.
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{
                            {0x02, 0x80}, {0x02, 0x80}, {0x02, 0x80}, {0x02, 0x80}}));
  // A 4-byte answer to a 32-byte read is another command's: the block is read again.
  sim.chip().faults().answer_next = {data(Bytes(4, 0))};
  const auto again = ecc.read_config_zone();
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  EXPECT_EQ(again->bytes(), e.config);
}

TEST_P(EccOnLink, GenKeyReturnsTheChipsPublicKey) {
  Eeprom e = blank();
  e.config[87] = 0x00;  // a new key needs the configuration locked
  Ecc ecc = open(e);
  const auto made = ecc.genkey(GenKeyMode::Private, 5);
  ASSERT_TRUE(made.has_value()) << made.error().debug();
  EXPECT_EQ(made->size(), 64u);
  // Private makes a new key and Public computes the public half of the stored one, so equal
  // answers show that the new key was kept in the slot.
  EXPECT_EQ(ecc.genkey(GenKeyMode::Public, 5).value(), *made);
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{0x40, 0x04}, {0x40, 0x00}}));
  EXPECT_EQ(packets()[0][3], 5);
  EXPECT_EQ(packets()[1][3], 5);
}

TEST_P(EccOnLink, WriteAndReadPassThrough) {
  // The chip is blank, so its configuration zone is still unlocked and accepts the Write.
  Ecc ecc = open();
  const Bytes bytes{9, 8, 7, 6};
  ASSERT_TRUE(ecc.write(Address::config(0x06), bytes));
  EXPECT_EQ(ecc.read(false, Address::config(0x06)).value(), bytes);
}

// ---------------------------------------------------------------- sign and ecdh

// Whether `signature` (r then s) verifies for SHA-256(message) under the point x || y.
bool verifies(const Bytes& public_key, const Bytes& message, const Bytes& signature) {
  const Botan::EC_Group group("secp256r1");
  const Botan::PointGFp point =
      group.point(Botan::BigInt(public_key.data(), 32), Botan::BigInt(public_key.data() + 32, 32));
  const Botan::ECDSA_PublicKey key(group, point);
  // The verifier hashes the message itself, so a signature passes only if the digest loaded into
  // the chip was SHA-256 of that message. IEEE_1363 means r and s joined at fixed length, not DER.
  Botan::PK_Verifier verifier(key, "EMSA1(SHA-256)", Botan::IEEE_1363);
  return verifier.verify_message(message, signature);
}

TEST_P(EccOnLink, SignLoadsTheDigestAndSleepsOnlyAfterTheSignature) {
  // The empty message is included because it still has a digest to load and must be signed like
  // another.
  const std::pair<Bytes, const char*> cases[] = {
      {Bytes{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Bytes{'h', 'e', 'l', 'l', 'o'},
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
  };
  for (const auto& [message, digest] : cases) {
    SCOPED_TRACE(digest);
    Ecc ecc = open(signing());
    const auto key = ecc.genkey(GenKeyMode::Public, 4);
    ASSERT_TRUE(key.has_value());
    // The GenKey above has already sent a packet and ended in a power change, so both counts are
    // noted and the checks look only at what sign() adds.
    const std::size_t before = sent();
    const std::string words_before = sim.power_words();
    auto r = ecc.sign(4, message);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_TRUE(verifies(*key, message, *r));
    const auto p = packets();
    ASSERT_EQ(p.size(), before + 3);
    // Random comes first, then Nonce with the digest, then Sign. Opcode 0x41 is Sign, and its
    // packet carries the slot in param2.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{p[before][1], p[before][2]},
                                                {p[before + 1][1], p[before + 1][2]},
                                                {p[before + 2][1], p[before + 2][2]}}),
              (std::vector<std::pair<int, int>>{{0x1B, 0x00}, {0x16, 0x43}, {0x41, 0xA0}}));
    const Bytes& nonce = p[before + 1];
    // Five header bytes come before the digest and two CRC bytes after it, which leaves the 32
    // bytes in between.
    EXPECT_EQ(Bytes(nonce.begin() + 5, nonce.end() - 2), hex::decode(digest).value());
    EXPECT_EQ(p[before + 2][3], 4);
    // The digest is held in the chip's volatile memory, which idle keeps and sleep clears. A sleep
    // before Sign would leave nothing to sign.
    EXPECT_EQ(sim.power_words().substr(words_before.size()), "iis")
        << "idle after Random and Nonce, sleep after Sign";
  }
}

TEST_P(EccOnLink, SignOutlastsTheWatchdogOnASlowHost) {
  // Every wait of the host runs 300 ms long: each command fits within the watchdog's 1.3 s, the
  // three together do not.
  Ecc ecc = open(testing::simulated(GetParam()).eeprom(signing()).oversleep(
      std::chrono::milliseconds(300)));
  const auto key = ecc.genkey(GenKeyMode::Public, 4);
  ASSERT_TRUE(key.has_value());
  // Noted after GenKey, so the time measured is that of sign() alone.
  const auto start = sim.clock();
  auto r = ecc.sign(4, Bytes{1, 2, 3});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(verifies(*key, Bytes{1, 2, 3}, *r));
  // Guards the test itself: if the three steps fitted within one watchdog period, a driver that
  // never went idle between them would pass too.
  EXPECT_GT(sim.clock() - start, sim.chip().settings().watchdog)
      << "the host was not slow enough to show anything";
}

TEST_P(EccOnLink, SignGivesUpAfterOneAttemptPerStep) {
  struct Case {
    const char* name;
    Faults faults;
    // Tells which step was reached: 1 for Random, 2 for Nonce, 3 for Sign. A retry of a step would
    // add to it.
    std::size_t packets;
    Error error;
  };
  const Case cases[] = {
      {"random fails", {.status_for_opcode = {{opcode::random, 0xFF}}}, 1,
       Error::gave_up({.last_status = EccError::Kind::CommsError})},
      {"nonce fails", {.status_for_opcode = {{opcode::nonce, 0xFF}}}, 2,
       Error::gave_up({.last_status = EccError::Kind::CommsError})},
      // One attempt has no wake after it to clear a self-test failure: not yet a failed chip.
      {"sign answers a self-test failure", {.status_for_opcode = {{opcode::sign, 0x07}}}, 3,
       Error::gave_up({.last_status = EccError::Kind::SelfTestError})},
      {"sign's reply damaged", {.reply_fault = ReplyFault{.opcode = opcode::sign, .corrupt = true}},
       3, Error::timeout()},
      {"sign's reply lost", {.reply_fault = ReplyFault{.opcode = opcode::sign, .corrupt = false}},
       3, Error::timeout()},
      {"nonce refused", {.status_for_opcode = {{opcode::nonce, 0x0F}}}, 2,
       Error::ecc(EccError::Kind::ExecError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ecc ecc = open(signing(), c.faults);
    // A refusal keeps its own error, a retryable status becomes gave_up and a lost or damaged
    // reply becomes a timeout, just as in the executor, but after one attempt instead of ten.
    EXPECT_EQ(ecc.sign(0, Bytes{1, 2, 3}).error(), c.error);
    EXPECT_EQ(sent(), c.packets);
  }
}

TEST_P(EccOnLink, EcdhSendsThePeerPointAndReturnsTheSecret) {
  Ecc ecc = open(signing());
  const auto key = ecc.genkey(GenKeyMode::Public, 3);
  ASSERT_TRUE(key.has_value());
  auto r = ecc.ecdh(3, gx, gy);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // The shared point is the slot's private number times the peer point. With the base point as
  // peer that is the public key itself, and ECDH returns only its x, the first 32 bytes.
  EXPECT_EQ(Bytes(r->begin(), r->end()), Bytes(key->begin(), key->begin() + 32))
      << "the shared secret with the base point is the x of the slot's own public key";
  const auto p = packets();
  ASSERT_EQ(p.size(), 2u);
  // The length is 71: one length byte, the opcode, param1, two bytes of param2, 64 bytes of point
  // and two of CRC. Param2 carries slot 3, low byte first.
  EXPECT_EQ(Bytes(p[1].begin(), p[1].begin() + 5), (Bytes{71, 0x43, 0x00, 0x03, 0x00}));
  EXPECT_EQ(Bytes(p[1].begin() + 5, p[1].begin() + 37), gx);
  EXPECT_EQ(Bytes(p[1].begin() + 37, p[1].begin() + 69), gy);
}

// ---------------------------------------------------------------- a chip that takes its time

// The chip maker's longest times, at the slowest clock setting, are waited for within one attempt.
TEST_P(EccOnLink, AReplyAsLateAsTheChipMayBeNeedsNoSecondAttempt) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // A pointer to member that picks the one execution time the case changes; the other times keep
    // the simulator's defaults.
    ecc608_sim::Micros ExecTimes::*time;
    milliseconds busy;
    bool locked;  // a chip that signs rather than a blank one
    // Sign needs three because Random and Nonce go before it; a larger count in any case would
    // mean that an attempt was given up too early.
    std::size_t packets;
    std::function<bool(Ecc&)> run;
  };
  const Case cases[] = {
      {"info", &ExecTimes::info, milliseconds(5), false, 1,
       [](Ecc& e) { return e.get_info().has_value(); }},
      {"write", &ExecTimes::write, milliseconds(45), false, 1,
       [](Ecc& e) { return e.write(Address::config(6), Bytes{1, 2, 3, 4}).has_value(); }},
      {"genkey", &ExecTimes::genkey, milliseconds(653), true, 1,
       [](Ecc& e) { return e.genkey(GenKeyMode::Private, 0).has_value(); }},
      {"ecdh", &ExecTimes::ecdh, milliseconds(531), true, 1,
       [](Ecc& e) { return e.ecdh(0, gx, gy).has_value(); }},
      {"sign", &ExecTimes::sign, milliseconds(665), true, 3,
       [](Ecc& e) { return e.sign(0, Bytes{1, 2, 3}).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    // Member access binds tighter than the pointer-to-member operator, so this sets the field of
    // s.times that c.time names.
    s.times.*c.time = c.busy;
    Ecc ecc = open(testing::simulated(GetParam()).eeprom(c.locked ? signing() : blank()).settings(s));
    EXPECT_TRUE(c.run(ecc));
    EXPECT_EQ(sent(), c.packets);
  }
}

// The reply is read soon after the chip is done, however long it takes: first a moment after
// the command, then one poll interval apart. A fixed wait of the command's typical time would
// leave a fast chip waiting (a Write done in 2 ms was read after 8).
TEST_P(EccOnLink, TheReplyIsTakenWithinOnePollOfTheChipBeingDone) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    ecc608_sim::Micros ExecTimes::*time;
    microseconds busy;
    bool locked;  // a chip that signs rather than a blank one
    std::function<bool(Ecc&)> run;
  };
  const Case cases[] = {
      {"info", &ExecTimes::info, microseconds(100), false,
       [](Ecc& e) { return e.get_info().has_value(); }},
      {"write", &ExecTimes::write, milliseconds(2), false,
       [](Ecc& e) { return e.write(Address::config(6), Bytes{1, 2, 3, 4}).has_value(); }},
      {"lock", &ExecTimes::lock, milliseconds(5), false,
       [](Ecc& e) { return e.set_locked(Zone::Config).has_value(); }},
      {"genkey", &ExecTimes::genkey, milliseconds(15), true,
       [](Ecc& e) { return e.genkey(GenKeyMode::Private, 0).has_value(); }},
      {"genkey at the slowest clock", &ExecTimes::genkey, milliseconds(653), true,
       [](Ecc& e) { return e.genkey(GenKeyMode::Private, 0).has_value(); }},
      {"ecdh", &ExecTimes::ecdh, milliseconds(7), true,
       [](Ecc& e) { return e.ecdh(0, gx, gy).has_value(); }},
  };
  // On SWI a poll is a transmit flag (8 symbols) that a busy chip leaves unanswered.
  const auto interval = i2c() ? microseconds(link::i2c_poll_interval)
                              : microseconds(link::swi_poll_interval) + microseconds(8 * 45);
  // The SWI interval above adds 8 symbols of 45 microseconds, 360 in all, because sending the flag
  // takes time on the line as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.times.*c.time = c.busy;
    Ecc ecc = open(testing::simulated(GetParam()).eeprom(c.locked ? signing() : blank()).settings(s));
    ASSERT_TRUE(c.run(ecc));
    // The time that counts is from the command the chip took to the first fetch that brought a
    // reply; polls of a busy chip are heard too but are not marked as taken.
    std::optional<ecc608_sim::Time> command, reply;
    for (const auto& h : sim.heard()) {
      if (h.event.kind == ecc608_sim::LinkEvent::Kind::Command && h.event.taken) command = h.at;
      // Requires a command first and keeps the first match, so later fetches do not move the reply
      // time.
      if (h.event.kind == ecc608_sim::LinkEvent::Kind::Fetch && h.event.taken && command &&
          !reply) {
        reply = h.at;
      }
    }
    ASSERT_TRUE(command && reply);
    const auto took = *reply - *command;
    // A reply before the chip is done would mean that the simulator did not apply the case's time.
    EXPECT_GE(took, c.busy);
    // A chip that is done before the first read is bounded by that first wait, a slower one by its
    // own busy time, with one interval on top. For the 653 ms GenKey the limit is 653 ms and one
    // interval, so the polls must not grow further apart.
    EXPECT_LE(took, std::max<microseconds>(c.busy, link::first_read_wait) + interval);
  }
}

// Every attempt on a chip that never answers lasts the wake, the command's longest time and the
// margin, plus on SWI the packet's symbols and at most one poll interval.
TEST_P(EccOnLink, ASilentChipCostsEachAttemptNoMoreThanTheLongestTimeAndTheMargin) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::function<Result<void>(Ecc&)> run;
    milliseconds longest;
    // Sign has one because its Random is tried once and the steps after it are never sent.
    std::size_t attempts;
  };
  // The values do not matter here, so the results are reduced to success or error and fit one
  // table.
  const auto drop = [](auto r) -> Result<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {"info", [&](Ecc& e) { return drop(e.get_info()); }, milliseconds(5), 10},
      {"genkey", [&](Ecc& e) { return drop(e.genkey(GenKeyMode::Private, 0)); }, milliseconds(653),
       10},
      {"sign stops at its random", [&](Ecc& e) { return drop(e.sign(0, Bytes{})); },
       milliseconds(23), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 100 is well above the ten attempts, so the chip stays silent for as long as the driver asks.
    Ecc ecc = open({.drop_next = 100});
    const auto start = sim.clock();
    EXPECT_EQ(c.run(ecc).error(), Error::timeout());
    EXPECT_EQ(sent(), c.attempts);
    // An average over the attempts of one call, so it includes the wakes between them and would
    // show a pause added anywhere.
    const auto per_attempt = (sim.clock() - start) / c.attempts;
    // These commands are 8 bytes with the link prefix: 64 symbols on SWI.
    const microseconds symbols = i2c() ? microseconds(0) : microseconds(64 * 45);
    // On SWI the last poll may begin just before the time is up and run past it by up to one
    // interval; on I2C no such allowance is given.
    const auto poll = i2c() ? microseconds(0) : microseconds(link::swi_poll_interval);
    // The lower bound matters as much as the upper: giving up sooner would cut off a chip that is
    // slow but within its longest time. For Info that is 5 ms and the margin.
    EXPECT_GE(per_attempt, c.longest + link::reply_margin);
    EXPECT_LE(per_attempt, link::wake_hold_off + symbols + c.longest + link::reply_margin + poll);
  }
}

}  // namespace
}  // namespace secure_element
