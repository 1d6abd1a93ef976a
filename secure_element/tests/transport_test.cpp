#include "secure_element/transport.hpp"

#include <gtest/gtest.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "chip_rig.hpp"

namespace secure_element {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::Bytes;
using testing::Rig;
using testing::Script;
using testing::SimulatedSystem;
using ecc608_sim::Faults;
using ecc608_sim::LinkEvent;
using ecc608_sim::SerialLine;
using ecc608_sim::Settings;

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

const Bytes info_reply{0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38};

// The longest the chip may take for Info.
constexpr milliseconds info_longest{5};

Bytes info_buffer(std::uint8_t prefix) {
  Bytes b{prefix};
  bytes_into(EccCommand::info(), b);
  return b;
}

std::unique_ptr<TransportProtocol> open(const Rig& rig) {
  auto t = TransportProtocol::from_path(rig.sim.path(), 0x60, rig.sys);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().debug());
  return t ? std::move(*t) : nullptr;
}

// When the chip was asked for its reply after `since`: I2C reads, transmit flags as the chip
// heard them.
std::vector<ecc608_sim::Time> fetches(const Rig& rig, ecc608_sim::Time since) {
  std::vector<ecc608_sim::Time> out;
  for (const auto& h : rig.sim.heard()) {
    if (h.event.kind == LinkEvent::Kind::Fetch && h.at > since) out.push_back(h.at);
  }
  return out;
}

// When the chip took its last command.
ecc608_sim::Time took_command(const Rig& rig) {
  ecc608_sim::Time at{};
  for (const auto& h : rig.sim.heard()) {
    if (h.event.kind == LinkEvent::Kind::Command && h.event.taken) at = h.at;
  }
  return at;
}

// ---------------------------------------------------------------- opening

struct PathCase {
  const char* path;
  std::optional<Link> link;  // nullopt: InvalidAddress
  std::vector<std::string> calls;
};

class OpenPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(OpenPath, ChoosesTheLinkFromThePath) {
  const auto& c = GetParam();
  const bool i2c = c.link == Link::I2c;
  Rig rig(i2c ? SimulatedSystem::i2c(c.path) : SimulatedSystem::swi(c.path));
  auto t = TransportProtocol::from_path(c.path, 0x60, rig.sys);
  if (c.link) {
    ASSERT_TRUE(t.has_value()) << t.error().debug();
    EXPECT_EQ((*t)->link(), *c.link);
  } else {
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), Error::invalid_address());
  }
  EXPECT_EQ(rig.script->calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenPath,
    ::testing::Values(
        PathCase{"/dev/ttyS1", Link::Swi, {"open /dev/ttyS1", "configure 230400"}},
        PathCase{"/dev/ttyUSB0", Link::Swi, {"open /dev/ttyUSB0", "configure 230400"}},
        PathCase{"/dev/i2c-1",
                 Link::I2c,
                 {"open /dev/i2c-1", "I2C_FUNCS", "I2C_TENBIT 0", "I2C_SLAVE_FORCE 0x60"}},
        PathCase{"/dev/spidev0.0", std::nullopt, {}}, PathCase{"ecc", std::nullopt, {}},
        PathCase{"/dev/tt", std::nullopt, {}},
        PathCase{"/dev/i2c",
                 Link::I2c,
                 {"open /dev/i2c", "I2C_FUNCS", "I2C_TENBIT 0", "I2C_SLAVE_FORCE 0x60"}},
        PathCase{"/dev/i2", std::nullopt, {}}, PathCase{"", std::nullopt, {}}));

TEST(OpenI2c, SwitchesTenBitAddressingOffOnlyWhenTheAdapterHasIt) {
  Rig plain(SimulatedSystem::i2c("/dev/i2c-3").tenbit_capable(false));
  auto t = open(plain);
  EXPECT_EQ(plain.script->calls,
            (std::vector<std::string>{"open /dev/i2c-3", "I2C_FUNCS", "I2C_SLAVE_FORCE 0x60"}));

  Rig quiet(SimulatedSystem::i2c("/dev/i2c-3"));
  quiet.script->funcs_failure = errno_code(ENOTTY);
  auto q = open(quiet);
  EXPECT_EQ(quiet.script->calls,
            (std::vector<std::string>{"open /dev/i2c-3", "I2C_FUNCS", "I2C_SLAVE_FORCE 0x60"}))
      << "an adapter whose functionality is unknown keeps its ten-bit mode";
}

TEST(OpenI2c, BindsTheGivenAddress) {
  Rig rig(SimulatedSystem::i2c("/dev/i2c-0"));
  auto t = TransportProtocol::from_path("/dev/i2c-0", 0x35, rig.sys);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(rig.script->calls.back(), "I2C_SLAVE_FORCE 0x35");
}

TEST(OpenFailures, ReportTheLinkErrorWithTheOsTextAndCloseTheFile) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void(Script&)> setup;
    Error expected;
    int closed;
  };
  const auto eacces = errno_code(EACCES);
  const Case cases[] = {
      {"i2c open", "/dev/i2c-1", [&](Script& s) { s.open_failures["/dev/i2c-1"] = eacces; },
       Error::io(eacces), 0},
      {"ten-bit switch", "/dev/i2c-1", [&](Script& s) { s.tenbit_failure = eacces; },
       Error::io(eacces), 1},
      {"bind", "/dev/i2c-1", [&](Script& s) { s.slave_failure = eacces; }, Error::io(eacces), 1},
      {"serial open", "/dev/ttyS0", [&](Script& s) { s.open_failures["/dev/ttyS0"] = eacces; },
       Error::serial_port(errno_code(EACCES)), 0},
      {"serial configure", "/dev/ttyS0",
       [&](Script& s) { s.configure_failure = errno_code(ENOTTY); },
       Error::serial_port(errno_code(ENOTTY)), 1},
  };
  for (const auto& c : cases) {
    Rig rig(std::string(c.path).starts_with("/dev/i2c") ? SimulatedSystem::i2c(c.path)
                                                        : SimulatedSystem::swi(c.path));
    c.setup(*rig.script);
    auto t = TransportProtocol::from_path(c.path, 0x60, rig.sys);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error(), c.expected) << c.name;
    EXPECT_FALSE(t.error().causes().empty()) << c.name;
    EXPECT_EQ(rig.script->closed, c.closed) << c.name;
    EXPECT_EQ(rig.sim.open_files(), 0u) << c.name;
  }
}

TEST(Transport, DroppingItClosesTheDevice) {
  Rig rig(SimulatedSystem::i2c());
  {
    auto t = open(rig);
    auto moved = std::move(t);
    EXPECT_EQ(rig.sim.open_files(), 1u);
  }
  EXPECT_EQ(rig.sim.open_files(), 0u);
  EXPECT_EQ(rig.script->closed, 1);
}

// ---------------------------------------------------------------- I2C

class I2cLink : public ::testing::Test {
 protected:
  Rig rig{SimulatedSystem::i2c()};
  std::unique_ptr<TransportProtocol> t = open(rig);
  void SetUp() override { rig.script->calls.clear(); }
  const std::vector<ecc608_sim::I2cTransfer>& bus() const { return rig.sim.i2c_log(); }
};

TEST_F(I2cLink, WakeWritesOneZeroToTheGeneralCallAddressThenHoldsOff) {
  ASSERT_TRUE(t->send_wake());
  ASSERT_TRUE(t->send_wake());
  // The first wake also reads the chip's after-wake reply; the second is the general call alone.
  ASSERT_EQ(bus().size(), 3u);
  for (const std::size_t wake : {0, 2}) {
    ASSERT_EQ(bus()[wake].messages.size(), 1u);
    EXPECT_EQ(bus()[wake].messages[0].addr, 0);
    EXPECT_EQ(bus()[wake].messages[0].flags, 0);
    EXPECT_EQ(bus()[wake].messages[0].data, Bytes{0x00});
  }
  const auto& reply = bus()[1].messages[0];
  EXPECT_EQ(reply.addr, 0x60);
  EXPECT_EQ(reply.flags, I2C_M_RD);
  EXPECT_EQ(Bytes(reply.data.begin(), reply.data.begin() + 4), (Bytes{0x04, 0x11, 0x33, 0x43}));
  EXPECT_EQ(rig.script->sleeps, (std::vector<microseconds>{microseconds(1500), microseconds(1500)}));
  EXPECT_TRUE(rig.sim.chip().awake());
}

TEST_F(I2cLink, SleepWritesTheSleepByteToTheChip) {
  ASSERT_TRUE(t->send_wake());
  t->send_sleep();
  ASSERT_EQ(bus().size(), 3u);  // the wake, its reply, the sleep
  EXPECT_EQ(bus()[2].messages[0].addr, 0x60);
  EXPECT_EQ(bus()[2].messages[0].data, Bytes{0x01});
  EXPECT_EQ(rig.sim.power_words(), "s");
  EXPECT_FALSE(rig.sim.chip().awake());
}

TEST_F(I2cLink, ExchangeSendsOneMessageWaitsAndReads75Bytes) {
  ASSERT_TRUE(t->send_wake());
  rig.script->calls.clear();
  Bytes buffer = info_buffer(0x03);
  ASSERT_TRUE(t->send_recv_buf(microseconds(500), info_longest, buffer));
  EXPECT_EQ(buffer, info_reply);
  ASSERT_EQ(bus().size(), 4u);  // the wake and its reply first
  const auto& command = bus()[2].messages[0];
  EXPECT_EQ(command.addr, 0x60);
  EXPECT_EQ(command.flags, 0);
  EXPECT_EQ(command.data, info_buffer(0x03));
  const auto& read = bus()[3].messages[0];
  EXPECT_EQ(read.flags, I2C_M_RD);
  EXPECT_EQ(read.data.size(), 75u);
  EXPECT_EQ(rig.script->calls, (std::vector<std::string>{"I2C_RDWR 1", "sleep 500", "I2C_RDWR 1"}));
}

TEST(I2cPoll, AReadRefusedWhileBusyIsRepeatedAfterAPollInterval) {
  Settings s;
  s.times.info = milliseconds(1);
  Rig rig(SimulatedSystem::i2c().settings(s));
  auto t = open(rig);
  ASSERT_TRUE(t->send_wake());
  rig.script->sleeps.clear();
  Bytes buffer = info_buffer(0x03);
  ASSERT_TRUE(t->send_recv_buf(microseconds(800), info_longest, buffer));
  EXPECT_EQ(buffer, info_reply);
  EXPECT_EQ(rig.script->sleeps,
            (std::vector<microseconds>{microseconds(800), link::i2c_poll_interval}));
}

struct I2cReplyCase {
  const char* name;
  Faults faults;
  milliseconds busy;
  std::optional<std::size_t> length;  // nullopt: Timeout
};

class I2cReply : public ::testing::TestWithParam<I2cReplyCase> {};

TEST_P(I2cReply, IsCutToItsCountOrTimesOut) {
  const auto& c = GetParam();
  Settings s;
  s.times.info = c.busy;
  Rig rig(SimulatedSystem::i2c().faults(c.faults).settings(s));
  auto t = open(rig);
  ASSERT_TRUE(t->send_wake());
  Bytes buffer = info_buffer(0x03);
  auto r = t->send_recv_buf(microseconds(500), info_longest, buffer);
  if (c.length) {
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(buffer.size(), *c.length);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::timeout());
  }
}

Bytes long_packet(std::uint8_t count) {
  Bytes p(count, 0x33);
  p[0] = count;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, I2cReply,
    ::testing::Values(
        I2cReplyCase{"Count7", {}, milliseconds(0), 7},
        I2cReplyCase{"CountAbove75StopsAt75", {.answer_next = {long_packet(80)}}, milliseconds(0),
                     75},
        I2cReplyCase{"NothingToSendReadsAsCount255", {.answer_next = {Bytes{}}}, milliseconds(0),
                     std::nullopt},
        I2cReplyCase{"CountZero", {.bad_count_next = 1, .bad_count_value = 0}, milliseconds(0),
                     std::nullopt},
        I2cReplyCase{"CountOne", {.bad_count_next = 1, .bad_count_value = 1}, milliseconds(0),
                     std::nullopt},
        I2cReplyCase{"EveryReadRefused", {.drop_next = 1}, milliseconds(0), std::nullopt},
        I2cReplyCase{"RefusedTwiceThenAnswered", {}, milliseconds(4), 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(I2cSilent, AnUnacknowledgedCommandIsAnIoErrorAndNothingIsRead) {
  Rig rig(SimulatedSystem::i2c().faults({.silent = true}));
  auto t = open(rig);
  ASSERT_TRUE(t->send_wake());
  Bytes buffer = info_buffer(0x03);
  auto r = t->send_recv_buf(microseconds(500), info_longest, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(errno_code(ENXIO)));
  EXPECT_EQ(rig.sim.i2c_log().size(), 3u)
      << "the wake, its unanswered read and the command, no read of a reply";
}

// ---------------------------------------------------------------- SWI symbols

TEST(SwiSymbols, EncodeLeastSignificantBitFirst) {
  const std::pair<std::uint8_t, Bytes> cases[] = {
      {0x88, {0xFD, 0xFD, 0xFD, 0xFF, 0xFD, 0xFD, 0xFD, 0xFF}},
      {0x01, {0xFF, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD}},
      {0x00, Bytes(8, 0xFD)},
      {0xFF, Bytes(8, 0xFF)},
  };
  for (const auto& [byte, symbols] : cases) {
    EXPECT_EQ(SwiTransport::encode_uart_to_swi(Bytes{byte}), symbols) << int(byte);
  }
  const Bytes two = SwiTransport::encode_uart_to_swi(Bytes{0x01, 0x88});
  ASSERT_EQ(two.size(), 16u);
  EXPECT_EQ(Bytes(two.begin() + 8, two.end()), SwiTransport::encode_uart_to_swi(Bytes{0x88}));
}

class SwiLink : public ::testing::Test {
 protected:
  Rig rig{SimulatedSystem::swi("/dev/ttyS1")};
  std::unique_ptr<TransportProtocol> t = open(rig);
  OsFile port{rig.sys, *rig.sim.system()->open(rig.sim.path(), 0)};
  void SetUp() override { rig.script->calls.clear(); }
};

TEST_F(SwiLink, DecodeTreats7Eand7FAsOnesAndAnythingElseAsZero) {
  rig.script->noise = {0x7E, 0x7F, 0x7D, 0x00, 0x7F, 0x7E, 0x7C, 0x7F,
                    0xFF, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7F};
  Bytes out(2, 0);
  ASSERT_TRUE(SwiTransport::decode_swi_to_uart(port, out, 2));
  EXPECT_EQ(out, (Bytes{0xB3, 0x80}));
}

TEST_F(SwiLink, DecodeTimesOutKeepingWhatWasDecoded) {
  rig.script->noise = {0x7F, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7F, 0x7F};
  Bytes out{0xAA, 0xAA};
  auto r = SwiTransport::decode_swi_to_uart(port, out, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::timeout());
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xAA);
}

TEST_F(SwiLink, DecodeRefusesADestinationTooSmall) {
  rig.script->noise.assign(16, 0x7F);
  Bytes out(1, 0);
  EXPECT_FALSE(SwiTransport::decode_swi_to_uart(port, out, 2));
}

// ---------------------------------------------------------------- SWI exchange

TEST_F(SwiLink, WakeSendsAZeroAtHalfSpeedThenRestoresTheLine) {
  ASSERT_TRUE(t->send_wake());
  EXPECT_EQ(rig.script->calls,
            (std::vector<std::string>{"baud 115200", "write 1", "drain", "sleep 1500",
                                      "baud 230400", "discard input"}));
  EXPECT_EQ(rig.script->written(), std::vector<Bytes>{Bytes{0x00}});
  EXPECT_TRUE(rig.sim.chip().awake()) << "heard at the wake speed";
}

// A port that holds written bytes for a while before they are on the line (a pseudo-terminal, a
// port bridged over the network, a deep transmit FIFO). The wake byte must still leave at the wake
// speed, and no clear may drop it: a chip that missed it sleeps through the command.
class SwiHeldWrites : public ::testing::TestWithParam<microseconds> {};

TEST_P(SwiHeldWrites, TheWakeByteStillWakesTheChip) {
  Rig rig(SimulatedSystem::swi("/dev/ttyS1").line({.transmit_delay = GetParam()}));
  auto t = open(rig);
  ASSERT_FALSE(rig.sim.chip().awake());
  ASSERT_TRUE(t->send_wake());
  Bytes buffer = info_buffer(0x77);
  const auto r = t->send_recv_buf(microseconds(500), info_longest, buffer);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(buffer, info_reply);
  EXPECT_EQ(rig.sim.commands().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Delays, SwiHeldWrites,
                         ::testing::Values(microseconds(200), milliseconds(2), milliseconds(30)),
                         [](const auto& info) { return std::to_string(info.param.count()) + "us"; });

TEST_F(SwiLink, WakeFailsWithTimeoutWhenTheBaudRateCannotChange) {
  rig.script->wake_baud_failure = errno_code(EINVAL);
  EXPECT_EQ(t->send_wake().error(), Error::timeout());
  EXPECT_TRUE(rig.script->writes.empty());
}

TEST_F(SwiLink, SleepSendsTheSleepFlagAndWaitsForItsSymbols) {
  ASSERT_TRUE(t->send_wake());
  rig.script->writes.clear();
  rig.script->sleeps.clear();
  t->send_sleep();
  EXPECT_EQ(rig.script->written(), std::vector<Bytes>{SwiTransport::encode_uart_to_swi(Bytes{0xCC})});
  EXPECT_EQ(rig.script->sleeps, std::vector<microseconds>{microseconds(360)});
  EXPECT_EQ(rig.sim.power_words(), "s") << "the chip has heard it by the end of the wait";
}

TEST_F(SwiLink, ExchangeSendsThePacketFetchesTheReplyWithTheTransmitFlag) {
  ASSERT_TRUE(t->send_wake());
  rig.script->calls.clear();
  rig.script->writes.clear();
  rig.script->sleeps.clear();
  Bytes buffer = info_buffer(0x77);
  ASSERT_TRUE(t->send_recv_buf(microseconds(500), info_longest, buffer));
  EXPECT_EQ(buffer, info_reply);
  EXPECT_EQ(rig.script->calls,
            (std::vector<std::string>{"discard input", "write 64", "sleep 2880",
                                      "read with timeout 500", "sleep 500", "discard input",
                                      "write 8", "read with timeout 500", "read with timeout 4"}))
      << "one transmit flag; the reply must start within the rest of a poll interval";
  EXPECT_EQ(rig.script->written(),
            (std::vector<Bytes>{SwiTransport::encode_uart_to_swi(info_buffer(0x77)),
                                SwiTransport::encode_uart_to_swi(Bytes{0x88})}));
  // 64 symbols at 45 us, then the execution wait.
  EXPECT_EQ(rig.script->sleeps, (std::vector<microseconds>{microseconds(64 * 45), microseconds(500)}));
}

TEST(SwiReply, LongRepliesArriveWhole) {
  for (const std::size_t size : {64u, 90u}) {
    SCOPED_TRACE(size);
    const Bytes reply = ecc608_sim::data_packet(Bytes(size, 0x5A));
    Rig rig(SimulatedSystem::swi("/dev/ttyS1").faults({.answer_next = {reply}}));
    auto t = open(rig);
    ASSERT_TRUE(t->send_wake());
    Bytes buffer = info_buffer(0x77);
    ASSERT_TRUE(t->send_recv_buf(microseconds(500), info_longest, buffer));
    EXPECT_EQ(buffer, reply) << "a count above 75 is read in full";
  }
}

// A loaded host hands over what it receives late, and a noisy line may lose a transmit flag. The
// chip answered at once; only the line is slow or lossy, so the exchange must wait for the echo
// and send a lost flag again rather than give up on the chip.
struct SlowLineCase {
  const char* name;
  milliseconds receive_delay;
  unsigned lost_flags;
  bool answered;
};

class SwiSlowLine : public ::testing::TestWithParam<SlowLineCase> {};

TEST_P(SwiSlowLine, DelaysTheLineTakesDoNotCountAgainstTheChip) {
  const SlowLineCase& c = GetParam();
  Rig rig(SimulatedSystem::swi("/dev/ttyS1"));
  auto t = open(rig);
  ASSERT_TRUE(t->send_wake());
  rig.sim.line() = SerialLine{.receive_delay = c.receive_delay, .lost_transmit_flags = c.lost_flags};
  rig.script->writes.clear();
  const auto sent = rig.sim.clock();
  Bytes buffer = info_buffer(0x77);
  const auto r = t->send_recv_buf(microseconds(500), info_longest, buffer);
  if (c.answered) {
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(buffer, info_reply);
    EXPECT_EQ(rig.script->writes.size(), 2u + c.lost_flags) << "a late echo is not a lost flag";
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::timeout());
    // A line that never echoes ends the exchange once its delays have used up their limit.
    EXPECT_LE(rig.sim.clock() - sent,
              info_longest + link::reply_margin + link::line_delay_limit + link::echo_timeout);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SwiSlowLine,
    ::testing::Values(SlowLineCase{"OneFlagLost", milliseconds(0), 1, true},
                      SlowLineCase{"EchoBackAfter120ms", milliseconds(120), 0, true},
                      SlowLineCase{"EchoBackJustInsideItsTimeout", milliseconds(499), 0, true},
                      SlowLineCase{"OneFlagLostTheNextLate", milliseconds(300), 1, true},
                      SlowLineCase{"NoEchoEver", milliseconds(0), 1000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SwiNoLoopBack, ALineThatDoesNotLoopBackEndsTheExchangeAfterOneEchoWait) {
  Rig rig(SimulatedSystem::swi("/dev/ttyS1").line({.loops_back = false}));
  auto t = open(rig);
  ASSERT_TRUE(t->send_wake());
  rig.script->writes.clear();
  const auto sent = rig.sim.clock();
  Bytes buffer = info_buffer(0x77);
  EXPECT_EQ(t->send_recv_buf(microseconds(500), info_longest, buffer).error(), Error::timeout());
  EXPECT_EQ(rig.script->writes.size(), 1u) << "no transmit flag through a line that is not there";
  EXPECT_EQ(rig.sim.clock() - sent, microseconds(64 * 45) + link::echo_timeout);
}

struct SwiReplyCase {
  const char* name;
  Faults faults;
};

class SwiBadReply : public ::testing::TestWithParam<SwiReplyCase> {};

TEST_P(SwiBadReply, EndsInTimeout) {
  Rig rig(SimulatedSystem::swi("/dev/ttyS1").faults(GetParam().faults));
  auto t = open(rig);
  ASSERT_TRUE(t->send_wake());
  Bytes buffer = info_buffer(0x77);
  auto r = t->send_recv_buf(microseconds(500), info_longest, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::timeout());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SwiBadReply,
    ::testing::Values(SwiReplyCase{"Silent", {.drop_next = 1}},
                      SwiReplyCase{"CountZero", {.bad_count_next = 1, .bad_count_value = 0}},
                      SwiReplyCase{"CountOne", {.bad_count_next = 1, .bad_count_value = 1}},
                      SwiReplyCase{"Count255", {.answer_next = {Bytes{0xFF}}}},
                      SwiReplyCase{"BodyCutShort", {.truncate_next = 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwiLink, AFailedPacketOrFlagWriteIsAnIoError) {
  rig.script->serial_write_failure = errno_code(EIO);
  Bytes buffer = info_buffer(0x77);
  EXPECT_EQ(t->send_recv_buf(microseconds(500), info_longest, buffer).error(),
            Error::io(errno_code(EIO)));
}

// ---------------------------------------------------------------- a chip that is still busy

// Both links, a chip busy for `busy` after the command. `wait` and `longest` as the executor
// passes them for the command.
struct LateCase {
  const char* name;
  microseconds wait;
  milliseconds longest;
  milliseconds busy;
};

const LateCase late_cases[] = {
    {"InfoAtItsLongest", microseconds(500), milliseconds(5), milliseconds(5)},
    {"SignAt115ms", microseconds(64000), milliseconds(665), milliseconds(115)},
    {"GenKeyAtTheSlowestClock", microseconds(59000), milliseconds(653), milliseconds(653)},
};

class LateReply : public ::testing::TestWithParam<Link> {
 protected:
  bool i2c() const { return GetParam() == Link::I2c; }
  milliseconds interval() const {
    return i2c() ? link::i2c_poll_interval : link::swi_poll_interval;
  }
  // When the host asked for the reply: its I2C reads, or the transmit flags it wrote.
  std::vector<ecc608_sim::Time> asks(const Rig& rig, ecc608_sim::Time since) const {
    if (i2c()) return fetches(rig, since);
    std::vector<ecc608_sim::Time> out;
    for (std::size_t i = 1; i < rig.script->writes.size(); ++i) out.push_back(rig.script->writes[i].at);
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Links, LateReply, ::testing::Values(Link::I2c, Link::Swi),
                         [](const auto& info) { return testing::link_name(info.param); });

TEST_P(LateReply, IsFetchedWithinAPollIntervalOfTheChipBeingDone) {
  for (const auto& c : late_cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.times.info = c.busy;
    Rig rig(testing::simulated(GetParam()).settings(s));
    auto t = open(rig);
    ASSERT_TRUE(t->send_wake());
    rig.script->writes.clear();
    const auto sent = rig.sim.clock();
    Bytes buffer = info_buffer(t->prefix_byte());
    const auto r = t->send_recv_buf(c.wait, c.longest, buffer);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(buffer, info_reply);
    // The chip's side: every ask it heard, the last one answered.
    const auto fetched = fetches(rig, sent);
    ASSERT_FALSE(fetched.empty());
    const auto ready = took_command(rig) + c.busy;
    EXPECT_GE(fetched.front() - sent, c.wait) << "the first ask waits the fixed time";
    EXPECT_GE(fetched.back(), ready);
    EXPECT_LE(fetched.back(), ready + interval());
  }
}

TEST_P(LateReply, ASilentChipIsAskedUntilItsLongestTimeAndTheMarginHavePassed) {
  for (const auto& c : late_cases) {
    SCOPED_TRACE(c.name);
    Rig rig(testing::simulated(GetParam()).faults({.drop_next = 1}));
    auto t = open(rig);
    ASSERT_TRUE(t->send_wake());
    rig.script->writes.clear();
    const auto sent = rig.sim.clock();
    Bytes buffer = info_buffer(t->prefix_byte());
    EXPECT_EQ(t->send_recv_buf(c.wait, c.longest, buffer).error(), Error::timeout());
    const auto asked = asks(rig, sent);
    ASSERT_GE(asked.size(), 2u);
    // The host sleeps in whole microseconds, the line's symbols take fractions of one.
    const microseconds rounding{1};
    for (std::size_t i = 1; i < asked.size(); ++i) {
      EXPECT_LE(asked[i] - asked[i - 1], interval() + rounding) << "ask " << i;
    }
    const auto limit = c.longest + link::reply_margin;
    // The last ask starts no earlier than a poll interval before the limit, none after it.
    EXPECT_GE(asked.back() - sent, limit - interval());
    EXPECT_LE(asked.back() - sent,
              limit + (i2c() ? microseconds(0) : microseconds(64 * 45) + rounding));
    EXPECT_LE(rig.sim.clock() - sent, limit + microseconds(64 * 45) + interval());
  }
}

}  // namespace
}  // namespace secure_element
