#include "secure_element/ecc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>

#include "fake_system.hpp"

namespace secure_element {
namespace {

using testing::Bytes;
using testing::FakeSystem;

Bytes bad_crc(Bytes packet) {
  packet.back() ^= 0x01;
  return packet;
}

// A small chip: a configuration zone served by Read and Write, canned answers for the other
// commands, and injected replies (status packets, damaged packets, silence) ahead of the model.
struct MiniChip {
  std::array<std::uint8_t, 128> config{};
  std::deque<Bytes> next;       // used first, one per packet
  std::optional<Bytes> always;  // then this, for every packet, when set
  Bytes info{0x00, 0x00, 0x60, 0x02};
  Bytes public_key = Bytes(64, 0x4B);
  Bytes signature = Bytes(64, 0x51);
  Bytes secret = Bytes(32, 0x5E);

  Bytes answer(const Bytes& p) {
    if (!next.empty()) {
      Bytes r = next.front();
      next.pop_front();
      return r;
    }
    if (always) return *always;
    const std::uint8_t opcode = p[1], p1 = p[2];
    const std::size_t word = p[3] | (p[4] << 8);
    switch (opcode) {
      case 0x30:
        return testing::data_packet(info);
      case 0x02: {
        const std::size_t start = (p1 & 0x80) ? (word / 8) * 32 : word * 4;
        const std::size_t len = (p1 & 0x80) ? 32 : 4;
        return testing::data_packet(Bytes(config.begin() + start, config.begin() + start + len));
      }
      case 0x12:
        std::copy(p.begin() + 5, p.end() - 2, config.begin() + word * 4);
        return testing::status_packet(0);
      case 0x40:
        return testing::data_packet(public_key);
      case 0x1B:
        return testing::data_packet(Bytes(32, 0x77));
      case 0x16:
        return testing::status_packet(0);
      case 0x41:
        return testing::data_packet(signature);
      case 0x43:
        return testing::data_packet(secret);
      case 0x17:
        return testing::status_packet(0);
      default:
        return testing::status_packet(0x03);
    }
  }
};

class EccOnLink : public ::testing::TestWithParam<const char*> {
 protected:
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  MiniChip chip;
  Ecc ecc = open();

  Ecc open() {
    sys->chip = [this](const Bytes& p) { return chip.answer(p); };
    auto t = TransportProtocol::from_path(GetParam(), 0x60, sys);
    EXPECT_TRUE(t.has_value());
    return Ecc(std::move(*t));
  }
  std::size_t sent() const { return sys->packets.size(); }
  // Opcode and param1 of every packet the chip received.
  std::vector<std::pair<int, int>> commands() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& p : sys->packets) out.emplace_back(p[1], p[2]);
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Links, EccOnLink, ::testing::Values("/dev/i2c-1", "/dev/ttyS1"),
                         [](const auto& info) {
                           return std::string(info.param)[5] == 'i' ? "I2c" : "Swi";
                         });

// ---------------------------------------------------------------- the executor's retry rules

struct RetryCase {
  const char* name;
  std::vector<Bytes> replies;  // in order; the last one repeats
  std::optional<Error> error;  // nullopt: the Info data comes back
  std::size_t packets;
  int sleeps;
};

TEST_P(EccOnLink, RetryRules) {
  const RetryCase cases[] = {
      {"exec error stops at once",
       {testing::status_packet(0x0F)},
       Error::ecc(EccError::Kind::ExecError),
       1,
       1},
      {"parse error stops at once",
       {testing::status_packet(0x03)},
       Error::ecc(EccError::Kind::ParseError),
       1,
       1},
      {"comms error ten times", {testing::status_packet(0xFF)}, Error::timeout(), 10, 10},
      {"bad crc ten times",
       {bad_crc(testing::data_packet(Bytes{1, 2, 3, 4}))},
       Error::timeout(),
       10,
       10},
      {"silence ten times, never put to sleep", {Bytes{}}, Error::timeout(), 10, 0},
      {"wake reply is retried", {testing::status_packet(0x11)}, Error::timeout(), 10, 10},
      {"fault, watchdog, self-test then data",
       {testing::status_packet(0x05), testing::status_packet(0xEE), testing::status_packet(0x07),
        testing::data_packet(Bytes{0x00, 0x00, 0x60, 0x02})},
       std::nullopt,
       4,
       4},
      {"success on the tenth attempt",
       {Bytes{}, Bytes{}, Bytes{}, Bytes{}, Bytes{}, Bytes{}, Bytes{}, Bytes{}, Bytes{},
        testing::data_packet(Bytes{0x00, 0x00, 0x60, 0x02})},
       std::nullopt,
       10,
       1},
  };
  for (const auto& c : cases) {
    sys->packets.clear();
    sys->sleeps_sent = 0;
    chip.next.assign(c.replies.begin(), c.replies.end() - 1);
    chip.always = c.replies.back();
    auto r = ecc.get_info();
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().debug();
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
      EXPECT_EQ(*r, (Bytes{0x00, 0x00, 0x60, 0x02})) << c.name;
    }
    EXPECT_EQ(sent(), c.packets) << c.name;
    EXPECT_EQ(sys->sleeps_sent, c.sleeps) << c.name;
  }
}

TEST_P(EccOnLink, AnAttemptLimitOfZeroMeansOneAttemptAndNoSleepWhenNotAsked) {
  chip.always = testing::status_packet(0xFF);
  EXPECT_EQ(ecc.send_command_retries(EccCommand::info(), false, 0).error(), Error::timeout());
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(sys->sleeps_sent, 0);
}

TEST_P(EccOnLink, EveryAttemptCarriesTheSamePacket) {
  chip.always = testing::status_packet(0xFF);
  (void)ecc.send_command_retries(EccCommand::read(false, Address::config(0x15)), true, 3);
  ASSERT_EQ(sent(), 3u);
  EXPECT_EQ(sys->packets[0], sys->packets[2]);
  EXPECT_EQ(sys->packets[0],
            (Bytes{0x07, 0x02, 0x00, 0x15, 0x00, sys->packets[0][5], sys->packets[0][6]}));
}

TEST(EccWake, AFailedWakeEndsTheCommandAtOnce) {
  auto sys = std::make_shared<FakeSystem>();
  sys->wake_baud_failure = std::make_error_code(std::errc::invalid_argument);
  Ecc ecc(std::move(*TransportProtocol::from_path("/dev/ttyS1", 0x60, sys)));
  EXPECT_EQ(ecc.get_info().error(), Error::timeout());
  EXPECT_EQ(sys->bauds, std::vector<std::uint32_t>{115200}) << "one wake attempt only";
  EXPECT_TRUE(sys->packets.empty());
}

TEST(EccOpen, FromPathRejectsAnUnknownPathWithoutTouchingAnything) {
  EXPECT_EQ(Ecc::from_path("/dev/spidev0.0", 0x60).error(), Error::invalid_address());
}

// ---------------------------------------------------------------- configuration words

TEST_P(EccOnLink, SlotAndKeyConfigsReadTheirHalfOfTheWord) {
  // Slot 7's slot configuration is configuration bytes 34-35 (word 0x08, second half);
  // slot 15's is bytes 50-51 (word 0x0C); slot 6's key configuration is bytes 108-109.
  chip.config[32] = 0x11;
  chip.config[33] = 0x22;
  chip.config[34] = 0x87;
  chip.config[35] = 0x20;
  chip.config[50] = 0xAB;
  chip.config[51] = 0xCD;
  chip.config[108] = 0x33;
  chip.config[109] = 0x01;

  EXPECT_EQ(ecc.get_slot_config(7).value(), SlotConfig(0x8720));
  EXPECT_EQ(ecc.get_slot_config(6).value(), SlotConfig(0x1122));
  EXPECT_EQ(ecc.get_slot_config(15).value(), SlotConfig(0xABCD));
  EXPECT_EQ(ecc.get_key_config(6).value(), KeyConfig(0x3301));
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{
                            {0x02, 0x00}, {0x02, 0x00}, {0x02, 0x00}, {0x02, 0x00}}));
  EXPECT_EQ(sys->packets[0][3], 0x08);
  EXPECT_EQ(sys->packets[2][3], 0x0C);
  EXPECT_EQ(sys->packets[3][3], 0x1B);
}

struct RmwCase {
  const char* name;
  bool key;  // key configuration instead of slot configuration
  std::uint8_t slot;
  std::uint16_t value;
  std::size_t word;
  Bytes written;  // the 4 bytes written back
};

TEST_P(EccOnLink, SettingAConfigWordKeepsTheNeighbourHalf) {
  const RmwCase cases[] = {
      {"key config slot 3", true, 3, 0x3300, 0x19, {0xA1, 0xA2, 0x33, 0x00}},
      {"key config slot 2", true, 2, 0x3300, 0x19, {0x33, 0x00, 0xA3, 0xA4}},
      {"slot config slot 0", false, 0, 0x9720, 0x05, {0x97, 0x20, 0xA3, 0xA4}},
      {"slot config slot 15", false, 15, 0x9720, 0x0C, {0xA1, 0xA2, 0x97, 0x20}},
  };
  for (const auto& c : cases) {
    sys->packets.clear();
    chip.config.fill(0x00);
    std::copy_n(Bytes{0xA1, 0xA2, 0xA3, 0xA4}.begin(), 4, chip.config.begin() + c.word * 4);
    const auto r = c.key ? ecc.set_key_config(c.slot, KeyConfig(c.value))
                         : ecc.set_slot_config(c.slot, SlotConfig(c.value));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
    ASSERT_EQ(sent(), 2u) << c.name;
    EXPECT_EQ(sys->packets[0][1], 0x02) << c.name;
    EXPECT_EQ(sys->packets[0][3], c.word) << c.name;
    const Bytes& write = sys->packets[1];
    EXPECT_EQ(Bytes(write.begin(), write.begin() + 5),
              (Bytes{11, 0x12, 0x00, static_cast<std::uint8_t>(c.word), 0x00}))
        << c.name;
    EXPECT_EQ(Bytes(write.begin() + 5, write.begin() + 9), c.written) << c.name;
    EXPECT_EQ(Bytes(chip.config.begin() + c.word * 4, chip.config.begin() + c.word * 4 + 4),
              c.written)
        << c.name;
  }
}

TEST_P(EccOnLink, SlotsAbove15AreRejectedBeforeAnythingIsSent) {
  EXPECT_EQ(ecc.get_slot_config(16).error(), Error::invalid_address());
  EXPECT_EQ(ecc.get_key_config(16).error(), Error::invalid_address());
  EXPECT_EQ(ecc.set_slot_config(16, SlotConfig::default_value()).error(), Error::invalid_address());
  EXPECT_EQ(ecc.set_key_config(255, KeyConfig::default_value()).error(), Error::invalid_address());
  EXPECT_EQ(ecc.genkey(GenKeyMode::Private, 16).error(), Error::invalid_address());
  EXPECT_EQ(ecc.genkey(GenKeyMode::Public, 255).error(), Error::invalid_address());
  const Bytes message{0x01, 0x02, 0x03};
  EXPECT_EQ(ecc.sign(16, message).error(), Error::invalid_address());
  EXPECT_EQ(ecc.ecdh(16, Bytes(32, 0x11), Bytes(32, 0x22)).error(), Error::invalid_address());
  EXPECT_TRUE(sys->serial_writes.empty());
  EXPECT_TRUE(sys->i2c_messages.empty());
}

TEST_P(EccOnLink, AFailedReadWritesNothing) {
  chip.always = testing::status_packet(0x0F);
  EXPECT_EQ(ecc.set_key_config(3, KeyConfig::default_value()).error(),
            Error::ecc(EccError::Kind::ExecError));
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{0x02, 0x00}}));
}

TEST_P(EccOnLink, RepliesTooShortForTheOperationAreTimeouts) {
  struct Case {
    const char* name;
    Bytes reply;
    std::function<Result<void>(Ecc&)> run;
  };
  const auto drop = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"slot config, 2 bytes", testing::data_packet({0x97, 0x20}),
       [&](Ecc& e) { return drop(e.get_slot_config(1)); }},
      {"key config, success status", testing::status_packet(0),
       [&](Ecc& e) { return drop(e.get_key_config(0)); }},
      {"lock state, 3 bytes", testing::data_packet({0, 0, 0}),
       [&](Ecc& e) { return drop(e.get_locked(Zone::Config)); }},
      {"set slot config, 1 byte", testing::data_packet({0}),
       [&](Ecc& e) { return e.set_slot_config(1, SlotConfig::default_value()); }},
      {"serial, 12 bytes", testing::data_packet(Bytes(12, 1)),
       [&](Ecc& e) { return drop(e.get_serial()); }},
  };
  for (const auto& c : cases) {
    sys->packets.clear();
    chip.next = {c.reply};
    const auto r = c.run(ecc);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Error::timeout()) << c.name;
    EXPECT_EQ(sent(), 1u) << c.name << ": a short reply is not retried and nothing is written";
  }
}

// ---------------------------------------------------------------- serial, locks, keys

TEST_P(EccOnLink, SerialIsBytes0To3Then8To12OfBlock0) {
  const Bytes block0{0x01, 0x23, 0xA1, 0xB2, 0x00, 0x00, 0x60, 0x02,
                     0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x01, 0x00, 0x00};
  std::copy(block0.begin(), block0.end(), chip.config.begin());
  EXPECT_EQ(ecc.get_serial().value(),
            (Bytes{0x01, 0x23, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07}));
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{0x02, 0x80}}));
  EXPECT_EQ(sys->packets[0][3], 0x00);
}

TEST_P(EccOnLink, LockStateReadsByte87ForConfigAndByte86ForData) {
  struct Case {
    std::uint8_t byte86, byte87;
    bool data_locked, config_locked;
  };
  for (const auto& c :
       {Case{0x55, 0x55, false, false}, Case{0x55, 0x00, false, true}, Case{0x00, 0x00, true, true},
        Case{0x00, 0x55, true, false}, Case{0x01, 0xFF, false, false}}) {
    chip.config[86] = c.byte86;
    chip.config[87] = c.byte87;
    EXPECT_EQ(ecc.get_locked(Zone::Data).value(), c.data_locked);
    EXPECT_EQ(ecc.get_locked(Zone::Config).value(), c.config_locked);
  }
  EXPECT_EQ(sys->packets[0][3], 0x15);
}

TEST_P(EccOnLink, LockSendsTheZonesLockMode) {
  ASSERT_TRUE(ecc.set_locked(Zone::Config));
  ASSERT_TRUE(ecc.set_locked(Zone::Data));
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{0x17, 0x80}, {0x17, 0x81}}));
  chip.always = testing::status_packet(0x0F);
  EXPECT_EQ(ecc.set_locked(Zone::Config).error(), Error::ecc(EccError::Kind::ExecError));
  EXPECT_EQ(sent(), 3u);
}

// A Lock whose reply went missing may still have locked the zone; the chip then refuses the
// retry, and only the lock byte tells the two apart.
TEST_P(EccOnLink, RefusedLockRetryIsCheckedAgainstTheLockByte) {
  struct Case {
    const char* name;
    std::vector<Bytes> lock_replies;  // one per Lock attempt
    std::uint8_t lock_byte;           // configuration byte 87 when the retry is refused
    std::optional<Error> error;
    std::vector<std::pair<int, int>> commands;
  };
  const auto refused = testing::status_packet(0x0F);
  const std::pair<int, int> lock{0x17, 0x80}, read_lock_word{0x02, 0x00};
  const Case cases[] = {
      {"lost reply, zone locked",
       {Bytes{}, refused},
       0x00,
       std::nullopt,
       {lock, lock, read_lock_word}},
      {"garbled reply (comms error), zone locked",
       {testing::status_packet(0xFF), refused},
       0x00,
       std::nullopt,
       {lock, lock, read_lock_word}},
      {"lost reply, zone still unlocked",
       {Bytes{}, refused},
       0x55,
       Error::ecc(EccError::Kind::ExecError),
       {lock, lock, read_lock_word}},
      {"first attempt refused: locked before we came",
       {refused},
       0x00,
       Error::ecc(EccError::Kind::ExecError),
       {lock}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys->packets.clear();
    chip.next.assign(c.lock_replies.begin(), c.lock_replies.end());
    chip.config[87] = c.lock_byte;
    const auto locked = ecc.set_locked(Zone::Config);
    if (c.error) {
      ASSERT_FALSE(locked.has_value());
      EXPECT_EQ(locked.error(), *c.error);
    } else {
      EXPECT_TRUE(locked.has_value()) << locked.error().debug();
    }
    EXPECT_EQ(commands(), c.commands);
  }
}

TEST_P(EccOnLink, ConfigZoneIsReadAsFourBlocks) {
  for (std::size_t i = 0; i < chip.config.size(); ++i)
    chip.config[i] = static_cast<std::uint8_t>(i);
  const auto zone = ecc.read_config_zone();
  ASSERT_TRUE(zone.has_value());
  EXPECT_TRUE(std::equal(zone->begin(), zone->end(), chip.config.begin()));
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{
                            {0x02, 0x80}, {0x02, 0x80}, {0x02, 0x80}, {0x02, 0x80}}));
  chip.next = {testing::data_packet(Bytes(4, 0))};  // a 4-byte answer to a 32-byte read
  EXPECT_EQ(ecc.read_config_zone().error(), Error::timeout());
}

TEST_P(EccOnLink, GenKeyReturnsTheChipsBytes) {
  EXPECT_EQ(ecc.genkey(GenKeyMode::Private, 0).value(), chip.public_key);
  EXPECT_EQ(ecc.genkey(GenKeyMode::Public, 5).value(), chip.public_key);
  EXPECT_EQ(commands(), (std::vector<std::pair<int, int>>{{0x40, 0x04}, {0x40, 0x00}}));
  EXPECT_EQ(sys->packets[1][3], 5);
}

TEST_P(EccOnLink, WriteAndReadPassThrough) {
  const Bytes data{9, 8, 7, 6};
  ASSERT_TRUE(ecc.write(Address::config(0x04), data));
  EXPECT_EQ(ecc.read(false, Address::config(0x04)).value(), data);
}

// ---------------------------------------------------------------- sign and ecdh

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST_P(EccOnLink, SignLoadsTheDigestAndSleepsOnlyAfterTheSignature) {
  const std::pair<Bytes, const char*> cases[] = {
      {Bytes{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Bytes{'h', 'e', 'l', 'l', 'o'},
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
  };
  for (const auto& [message, digest] : cases) {
    sys->packets.clear();
    sys->power_words.clear();
    auto r = ecc.sign(4, message);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, chip.signature);
    EXPECT_EQ(commands(),
              (std::vector<std::pair<int, int>>{{0x1B, 0x00}, {0x16, 0x43}, {0x41, 0xA0}}));
    const Bytes& nonce = sys->packets[1];
    EXPECT_EQ(Bytes(nonce.begin() + 5, nonce.end() - 2), from_hex(digest));
    EXPECT_EQ(sys->packets[2][3], 4);
    EXPECT_EQ(sys->power_words, "iis") << "idle after Random and Nonce, sleep after Sign";
  }
}

TEST_P(EccOnLink, SignOutlastsTheWatchdogOnASlowHost) {
  // Every wait of the host runs 300 ms long: each command fits within the watchdog's 1.3 s, the
  // three together do not.
  sys->watchdog = std::chrono::milliseconds(1300);
  sys->oversleep = std::chrono::milliseconds(300);
  const auto start = sys->clock;
  auto r = ecc.sign(4, Bytes{1, 2, 3});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, chip.signature);
  EXPECT_GT(sys->clock - start, *sys->watchdog) << "the host was not slow enough to show anything";
}

TEST_P(EccOnLink, SignGivesUpAfterOneAttemptPerStep) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    std::size_t packets;
  };
  const auto comms = testing::status_packet(0xFF);
  const auto ok = testing::status_packet(0x00);
  const Case cases[] = {
      {"random fails", {comms}, 1},
      {"nonce fails", {testing::data_packet(Bytes(32, 0)), comms}, 2},
      {"sign fails",
       {testing::data_packet(Bytes(32, 0)), ok, bad_crc(testing::data_packet(Bytes(64, 1)))},
       3},
      {"sign silent", {testing::data_packet(Bytes(32, 0)), ok, Bytes{}}, 3},
  };
  for (const auto& c : cases) {
    sys->packets.clear();
    chip.next.assign(c.replies.begin(), c.replies.end());
    EXPECT_EQ(ecc.sign(0, Bytes{1, 2, 3}).error(), Error::timeout()) << c.name;
    EXPECT_EQ(sent(), c.packets) << c.name;
  }
  chip.next = {testing::data_packet(Bytes(32, 0)), testing::status_packet(0x0F)};
  EXPECT_EQ(ecc.sign(0, Bytes{1}).error(), Error::ecc(EccError::Kind::ExecError));
}

TEST_P(EccOnLink, EcdhSendsThePeerPointAndReturnsTheSecret) {
  Bytes x(32, 0x01), y(32, 0x02);
  auto r = ecc.ecdh(3, x, y);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(Bytes(r->begin(), r->end()), chip.secret);
  ASSERT_EQ(sent(), 1u);
  const Bytes& p = sys->packets[0];
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 5), (Bytes{71, 0x43, 0x00, 0x03, 0x00}));
  EXPECT_EQ(Bytes(p.begin() + 5, p.begin() + 37), x);
  EXPECT_EQ(Bytes(p.begin() + 37, p.begin() + 69), y);
}

// ---------------------------------------------------------------- a chip that takes its time

// The chip maker's longest times, at the slowest clock setting, are waited for within one attempt.
TEST_P(EccOnLink, AReplyAsLateAsTheChipMayBeNeedsNoSecondAttempt) {
  const Bytes x(32, 0x01);
  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::chrono::milliseconds busy;
    std::function<bool(Ecc&)> run;
  };
  const Case cases[] = {
      {"info", 0x30, std::chrono::milliseconds(5), [](Ecc& e) { return e.get_info().has_value(); }},
      {"write", 0x12, std::chrono::milliseconds(45),
       [](Ecc& e) {
         return e.write(Address::config(4), Bytes{1, 2, 3, 4}).has_value();
       }},
      {"genkey", 0x40, std::chrono::milliseconds(653),
       [](Ecc& e) { return e.genkey(GenKeyMode::Private, 0).has_value(); }},
      {"ecdh", 0x43, std::chrono::milliseconds(531),
       [&](Ecc& e) { return e.ecdh(0, x, x).has_value(); }},
      {"sign", 0x41, std::chrono::milliseconds(665),
       [](Ecc& e) {
         return e.sign(0, Bytes{1, 2, 3}).has_value();
       }},
  };
  for (const auto& c : cases) {
    sys->packets.clear();
    sys->chip_busy = {{c.opcode, c.busy}};
    EXPECT_TRUE(c.run(ecc)) << c.name;
    EXPECT_EQ(sent(), c.opcode == 0x41 ? 3u : 1u) << c.name;
  }
}

// Every attempt on a chip that never answers lasts the wake, the command's longest time and the
// margin, plus on SWI the packet's symbols and at most one poll interval.
TEST_P(EccOnLink, ASilentChipCostsEachAttemptNoMoreThanTheLongestTimeAndTheMargin) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  chip.always = Bytes{};
  struct Case {
    const char* name;
    std::function<Result<void>(Ecc&)> run;
    milliseconds longest;
    std::size_t attempts;
  };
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
    sys->packets.clear();
    const auto start = sys->clock;
    EXPECT_EQ(c.run(ecc).error(), Error::timeout()) << c.name;
    EXPECT_EQ(sent(), c.attempts) << c.name;
    const auto per_attempt = (sys->clock - start) / c.attempts;
    // These commands are 8 bytes with the link prefix: 64 symbols on SWI.
    const microseconds symbols = GetParam()[5] == 'i' ? microseconds(0) : microseconds(64 * 45);
    const auto poll =
        GetParam()[5] == 'i' ? microseconds(0) : microseconds(link::swi_poll_interval);
    EXPECT_GE(per_attempt, c.longest + link::reply_margin) << c.name;
    EXPECT_LE(per_attempt, link::wake_hold_off + symbols + c.longest + link::reply_margin + poll)
        << c.name;
  }
}

}  // namespace
}  // namespace secure_element
