#include "secure_element/transport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fake_system.hpp"

namespace secure_element {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::Bytes;
using testing::FakeSystem;

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

TransportProtocol open_ok(const std::shared_ptr<FakeSystem>& sys, std::string_view path) {
  auto t = TransportProtocol::from_path(path, 0x60, sys);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().debug());
  return std::move(*t);
}

// The longest the chip may take for Info.
constexpr milliseconds info_longest{5};

Bytes info_buffer(std::uint8_t prefix) {
  Bytes b{prefix};
  bytes_into(EccCommand::info(), b);
  return b;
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
  auto sys = std::make_shared<FakeSystem>();
  auto t = TransportProtocol::from_path(c.path, 0x60, sys);
  if (c.link) {
    ASSERT_TRUE(t.has_value()) << t.error().debug();
    EXPECT_EQ(t->link(), *c.link);
  } else {
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), Error::invalid_address());
  }
  EXPECT_EQ(sys->calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenPath,
    ::testing::Values(
        PathCase{"/dev/ttyS1", Link::Swi, {"open /dev/ttyS1", "configure 230400"}},
        PathCase{"/dev/ttyUSB0", Link::Swi, {"open /dev/ttyUSB0", "configure 230400"}},
        PathCase{"/dev/i2c-1", Link::I2c, {"open /dev/i2c-1", "I2C_FUNCS", "I2C_SLAVE_FORCE 0x60"}},
        PathCase{"/dev/spidev0.0", std::nullopt, {}}, PathCase{"ecc", std::nullopt, {}},
        PathCase{"/dev/tt", std::nullopt, {}},
        PathCase{"/dev/i2c", Link::I2c, {"open /dev/i2c", "I2C_FUNCS", "I2C_SLAVE_FORCE 0x60"}},
        PathCase{"/dev/i2", std::nullopt, {}}, PathCase{"", std::nullopt, {}}));

TEST(OpenI2c, SwitchesTenBitAddressingOffOnlyWhenTheAdapterHasIt) {
  auto sys = std::make_shared<FakeSystem>();
  sys->funcs_value = 0x0EFF000F;  // includes the ten-bit bit
  auto t = open_ok(sys, "/dev/i2c-3");
  EXPECT_EQ(sys->calls, (std::vector<std::string>{"open /dev/i2c-3", "I2C_FUNCS", "I2C_TENBIT 0",
                                                  "I2C_SLAVE_FORCE 0x60"}));

  auto quiet = std::make_shared<FakeSystem>();
  quiet->funcs_failure = errno_code(ENOTTY);
  quiet->funcs_value = 0x2;  // must not be looked at when the query failed
  auto q = open_ok(quiet, "/dev/i2c-3");
  EXPECT_EQ(quiet->calls,
            (std::vector<std::string>{"open /dev/i2c-3", "I2C_FUNCS", "I2C_SLAVE_FORCE 0x60"}));
}

TEST(OpenI2c, BindsTheGivenAddress) {
  auto sys = std::make_shared<FakeSystem>();
  auto t = TransportProtocol::from_path("/dev/i2c-0", 0x35, sys);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(sys->calls.back(), "I2C_SLAVE_FORCE 0x35");
}

TEST(OpenFailures, ReportTheLinkErrorWithTheOsTextAndCloseTheFile) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void(FakeSystem&)> setup;
    Error expected;
    int closed;
  };
  const auto eacces = errno_code(EACCES);
  const Case cases[] = {
      {"i2c open", "/dev/i2c-1", [&](FakeSystem& s) { s.open_failures["/dev/i2c-1"] = eacces; },
       Error::io(eacces), 0},
      {"ten-bit switch", "/dev/i2c-1",
       [&](FakeSystem& s) {
         s.funcs_value = 0x2;
         s.tenbit_failure = eacces;
       },
       Error::io(eacces), 1},
      {"bind", "/dev/i2c-1", [&](FakeSystem& s) { s.slave_failure = eacces; }, Error::io(eacces),
       1},
      {"serial open", "/dev/ttyS0", [&](FakeSystem& s) { s.open_failures["/dev/ttyS0"] = eacces; },
       Error::serial_port(std::strerror(EACCES)), 0},
      {"serial configure", "/dev/ttyS0",
       [&](FakeSystem& s) { s.configure_failure = errno_code(ENOTTY); },
       Error::serial_port(std::strerror(ENOTTY)), 1},
  };
  for (const auto& c : cases) {
    auto sys = std::make_shared<FakeSystem>();
    c.setup(*sys);
    auto t = TransportProtocol::from_path(c.path, 0x60, sys);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error(), c.expected) << c.name;
    EXPECT_FALSE(t.error().causes().empty()) << c.name;
    EXPECT_EQ(sys->closed, c.closed) << c.name;
  }
}

TEST(Transport, DroppingItClosesTheDevice) {
  auto sys = std::make_shared<FakeSystem>();
  {
    auto t = open_ok(sys, "/dev/i2c-1");
    auto moved = std::move(t);
    EXPECT_EQ(sys->closed, 0);
  }
  EXPECT_EQ(sys->closed, 1);
}

// ---------------------------------------------------------------- I2C

class I2cLink : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  TransportProtocol t = open_ok(sys, "/dev/i2c-1");
  void SetUp() override { sys->calls.clear(); }
};

TEST_F(I2cLink, WakeWritesOneZeroToTheGeneralCallAddressThenHoldsOff) {
  ASSERT_TRUE(t.send_wake());
  ASSERT_EQ(sys->i2c_messages.size(), 1u);
  EXPECT_EQ(sys->i2c_messages[0].addr, 0);
  EXPECT_EQ(sys->i2c_messages[0].flags, 0);
  EXPECT_EQ(sys->i2c_messages[0].bytes, Bytes{0x00});
  EXPECT_EQ(sys->sleeps, std::vector<microseconds>{microseconds(1500)});
}

TEST_F(I2cLink, SleepWritesTheSleepByteToTheChip) {
  t.send_sleep();
  ASSERT_EQ(sys->i2c_messages.size(), 1u);
  EXPECT_EQ(sys->i2c_messages[0].addr, 0x60);
  EXPECT_EQ(sys->i2c_messages[0].bytes, Bytes{0x01});
}

TEST_F(I2cLink, ExchangeSendsOneMessageWaitsAndReads75Bytes) {
  sys->i2c_reads.push_back(Bytes{0x07, 1, 2, 3, 4, 5, 6, 99, 99});
  Bytes buffer = info_buffer(0x03);
  ASSERT_TRUE(t.send_recv_buf(microseconds(500), info_longest, buffer));
  EXPECT_EQ(buffer, (Bytes{0x07, 1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(sys->i2c_messages.size(), 2u);
  EXPECT_EQ(sys->i2c_messages[0].addr, 0x60);
  EXPECT_EQ(sys->i2c_messages[0].flags, 0);
  EXPECT_EQ(sys->i2c_messages[0].bytes, info_buffer(0x03));
  EXPECT_EQ(sys->i2c_messages[1].flags, 0x0001);
  EXPECT_EQ(sys->i2c_messages[1].len, 75);
  EXPECT_EQ(sys->calls, (std::vector<std::string>{"I2C_RDWR 1", "sleep 500", "I2C_RDWR 1"}));
}

TEST_F(I2cLink, AReadRefusedWhileBusyIsRepeatedAfterAPollInterval) {
  sys->i2c_reads = {std::nullopt, Bytes{0x04, 0x00, 0x03, 0x40}};
  Bytes buffer = info_buffer(0x03);
  ASSERT_TRUE(t.send_recv_buf(microseconds(800), info_longest, buffer));
  EXPECT_EQ(buffer, (Bytes{0x04, 0x00, 0x03, 0x40}));
  EXPECT_EQ(sys->sleeps, (std::vector<microseconds>{microseconds(800), milliseconds(2)}));
}

struct I2cReplyCase {
  const char* name;
  std::deque<std::optional<Bytes>> reads;
  std::optional<std::size_t> length;  // nullopt: Timeout
};

class I2cReply : public ::testing::TestWithParam<I2cReplyCase> {};

TEST_P(I2cReply, IsCutToItsCountOrTimesOut) {
  auto sys = std::make_shared<FakeSystem>();
  auto t = open_ok(sys, "/dev/i2c-1");
  sys->i2c_reads = GetParam().reads;
  Bytes buffer = info_buffer(0x03);
  auto r = t.send_recv_buf(microseconds(500), info_longest, buffer);
  if (GetParam().length) {
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(buffer.size(), *GetParam().length);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::timeout());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, I2cReply,
    ::testing::Values(
        I2cReplyCase{"Count7", {Bytes(75, 0x07)}, 7},
        I2cReplyCase{"CountAbove75StopsAt75", {Bytes(75, 0x50)}, 75},
        I2cReplyCase{"Count255IsNoReply", {Bytes(75, 0xFF)}, std::nullopt},
        I2cReplyCase{"CountZero", {Bytes(75, 0x00)}, std::nullopt},
        I2cReplyCase{"CountOne", {Bytes(75, 0x01)}, std::nullopt},
        I2cReplyCase{"EveryReadRefused", {std::nullopt, std::nullopt}, std::nullopt},
        I2cReplyCase{"RefusedTwiceThenAnswered", {std::nullopt, std::nullopt, Bytes(75, 0x04)}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2cLink, AFailedCommandWriteIsAnIoErrorAndNothingIsRead) {
  sys->i2c_write_failure = errno_code(EREMOTEIO);
  Bytes buffer = info_buffer(0x03);
  auto r = t.send_recv_buf(microseconds(500), info_longest, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(errno_code(EREMOTEIO)));
  EXPECT_EQ(sys->i2c_messages.size(), 1u);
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
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  TransportProtocol t = open_ok(sys, "/dev/ttyS1");
  OsFile port{sys, FakeSystem::fd_value};
  void SetUp() override { sys->calls.clear(); }
  void TearDown() override { (void)port; }
};

TEST_F(SwiLink, DecodeTreats7Eand7FAsOnesAndAnythingElseAsZero) {
  sys->rx = {0x7E, 0x7F, 0x7D, 0x00, 0x7F, 0x7E, 0x7C, 0x7F,
             0xFF, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7F};
  Bytes out(2, 0);
  ASSERT_TRUE(SwiTransport::decode_swi_to_uart(port, out, 2));
  EXPECT_EQ(out, (Bytes{0xB3, 0x80}));
}

TEST_F(SwiLink, DecodeTimesOutKeepingWhatWasDecoded) {
  sys->rx = {0x7F, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7F, 0x7F};
  Bytes out{0xAA, 0xAA};
  auto r = SwiTransport::decode_swi_to_uart(port, out, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::timeout());
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xAA);
}

TEST_F(SwiLink, DecodeRefusesADestinationTooSmall) {
  sys->rx.assign(16, 0x7F);
  Bytes out(1, 0);
  EXPECT_FALSE(SwiTransport::decode_swi_to_uart(port, out, 2));
}

// ---------------------------------------------------------------- SWI exchange

TEST_F(SwiLink, WakeSendsAZeroAtHalfSpeedThenRestoresTheLine) {
  ASSERT_TRUE(t.send_wake());
  EXPECT_EQ(sys->calls, (std::vector<std::string>{"baud 115200", "write 1", "drain", "sleep 1500",
                                                  "baud 230400", "discard input"}));
  EXPECT_EQ(sys->serial_writes.back(), Bytes{0x00});
}

// A port that holds written bytes for a while before they are on the line (a pseudo-terminal, a
// port bridged over the network, a deep transmit FIFO). The wake byte must still leave at the wake
// speed, and no clear may drop it: a chip that missed it sleeps through the command.
class SwiHeldWrites : public ::testing::TestWithParam<microseconds> {};

TEST_P(SwiHeldWrites, TheWakeByteStillWakesTheChip) {
  auto sys = std::make_shared<FakeSystem>();
  auto t = open_ok(sys, "/dev/ttyS1");
  sys->watchdog = milliseconds(1300);  // asleep until a wake reaches it
  sys->write_delay = GetParam();
  sys->chip = [](const Bytes&) { return testing::status_packet(0x00); };
  ASSERT_TRUE(t.send_wake());
  Bytes buffer = info_buffer(0x77);
  const auto r = t.send_recv_buf(microseconds(500), info_longest, buffer);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(buffer, testing::status_packet(0x00));
  EXPECT_EQ(sys->packets.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Delays, SwiHeldWrites,
                         ::testing::Values(microseconds(200), milliseconds(2), milliseconds(30)),
                         [](const auto& info) { return std::to_string(info.param.count()) + "us"; });

TEST_F(SwiLink, WakeFailsWithTimeoutWhenTheBaudRateCannotChange) {
  sys->wake_baud_failure = errno_code(EINVAL);
  EXPECT_EQ(t.send_wake().error(), Error::timeout());
  EXPECT_TRUE(sys->serial_writes.empty());
}

TEST_F(SwiLink, SleepSendsTheSleepFlagAndWaitsForItsSymbols) {
  t.send_sleep();
  EXPECT_EQ(sys->serial_writes, std::vector<Bytes>{SwiTransport::encode_uart_to_swi(Bytes{0xCC})});
  EXPECT_EQ(sys->sleeps, std::vector<microseconds>{microseconds(360)});
}

TEST_F(SwiLink, ExchangeSendsThePacketFetchesTheReplyWithTheTransmitFlag) {
  sys->chip = [](const Bytes&) { return testing::status_packet(0x00); };
  Bytes buffer = info_buffer(0x77);
  ASSERT_TRUE(t.send_recv_buf(microseconds(500), info_longest, buffer));
  EXPECT_EQ(buffer, testing::status_packet(0x00));
  EXPECT_EQ(sys->calls,
            (std::vector<std::string>{"discard input", "write 64", "sleep 2880",
                                      "read with timeout 500", "sleep 500", "discard input",
                                      "write 8", "read with timeout 500",
                                      "read with timeout 5"}))
      << "one transmit flag; the reply must start within a poll interval of its echo";
  ASSERT_EQ(sys->serial_writes.size(), 2u);
  EXPECT_EQ(sys->serial_writes[0], SwiTransport::encode_uart_to_swi(info_buffer(0x77)));
  EXPECT_EQ(sys->serial_writes[1], SwiTransport::encode_uart_to_swi(Bytes{0x88}));
  // 64 symbols at 45 us, then the execution wait.
  EXPECT_EQ(sys->sleeps, (std::vector<microseconds>{microseconds(64 * 45), microseconds(500)}));
}

TEST_F(SwiLink, ADataReplyArrivesWhole) {
  const Bytes reply = testing::data_packet(Bytes(64, 0x5A));
  sys->chip = [&](const Bytes&) { return reply; };
  Bytes buffer = info_buffer(0x77);
  ASSERT_TRUE(t.send_recv_buf(microseconds(500), info_longest, buffer));
  EXPECT_EQ(buffer, reply);
}

TEST_F(SwiLink, ACountAbove75IsReadInFull) {
  const Bytes reply = testing::data_packet(Bytes(90, 0x11));
  sys->chip = [&](const Bytes&) { return reply; };
  Bytes buffer = info_buffer(0x77);
  ASSERT_TRUE(t.send_recv_buf(microseconds(500), info_longest, buffer));
  EXPECT_EQ(buffer, reply);
}

TEST_F(SwiLink, ATransmitFlagLostOnTheLineIsSentAgain) {
  sys->chip = [](const Bytes&) { return testing::status_packet(0x0F); };
  sys->silent_flags = 1;
  Bytes buffer = info_buffer(0x77);
  ASSERT_TRUE(t.send_recv_buf(microseconds(500), info_longest, buffer));
  EXPECT_EQ(buffer, testing::status_packet(0x0F));
  EXPECT_EQ(sys->serial_writes.size(), 3u);
}

// A loaded host hands over what it receives late. The chip answered at once; only the host's
// view of the line is slow, so the exchange must wait for the echo rather than give up on the chip.
struct SlowLineCase {
  const char* name;
  microseconds flag_delay;
  int lost_flags;
  bool answered;
};

class SwiSlowLine : public ::testing::TestWithParam<SlowLineCase> {};

TEST_P(SwiSlowLine, DelaysTheLineTakesDoNotCountAgainstTheChip) {
  const SlowLineCase& c = GetParam();
  auto sys = std::make_shared<FakeSystem>();
  auto t = open_ok(sys, "/dev/ttyS1");
  sys->chip = [](const Bytes&) { return testing::status_packet(0x00); };
  sys->flag_delay = c.flag_delay;
  sys->silent_flags = c.lost_flags;
  const auto sent = sys->clock;
  Bytes buffer = info_buffer(0x77);
  const auto r = t.send_recv_buf(microseconds(500), info_longest, buffer);
  if (c.answered) {
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(buffer, testing::status_packet(0x00));
    EXPECT_EQ(sys->serial_writes.size(), 2u + c.lost_flags) << "a late echo is not a lost flag";
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::timeout());
    // A line that never echoes ends the exchange once its delays have used up their limit.
    EXPECT_LE(sys->clock - sent,
              info_longest + link::reply_margin + link::line_delay_limit + link::echo_timeout);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SwiSlowLine,
    ::testing::Values(SlowLineCase{"EchoBackAfter120ms", milliseconds(120), 0, true},
                      SlowLineCase{"EchoBackJustInsideItsTimeout", milliseconds(499), 0, true},
                      SlowLineCase{"OneFlagLostTheNextLate", milliseconds(300), 1, true},
                      SlowLineCase{"NoEchoEver", microseconds(0), 1000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwiLink, ALineThatDoesNotLoopBackEndsTheExchangeAfterOneEchoWait) {
  sys->no_loopback = true;
  const auto sent = sys->clock;
  Bytes buffer = info_buffer(0x77);
  EXPECT_EQ(t.send_recv_buf(microseconds(500), info_longest, buffer).error(), Error::timeout());
  EXPECT_EQ(sys->serial_writes.size(), 1u) << "no transmit flag through a line that is not there";
  EXPECT_EQ(sys->clock - sent, microseconds(64 * 45) + link::echo_timeout);
}

struct SwiReplyCase {
  const char* name;
  Bytes reply;
};

class SwiBadReply : public ::testing::TestWithParam<SwiReplyCase> {};

TEST_P(SwiBadReply, EndsInTimeout) {
  auto sys = std::make_shared<FakeSystem>();
  auto t = open_ok(sys, "/dev/ttyS1");
  sys->chip = [&](const Bytes&) { return GetParam().reply; };
  Bytes buffer = info_buffer(0x77);
  auto r = t.send_recv_buf(microseconds(500), info_longest, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::timeout());
}

INSTANTIATE_TEST_SUITE_P(Replies, SwiBadReply,
                         ::testing::Values(SwiReplyCase{"Silent", {}},
                                           SwiReplyCase{"CountZero", {0x00}},
                                           SwiReplyCase{"CountOne", {0x01}},
                                           SwiReplyCase{"Count255", {0xFF}},
                                           SwiReplyCase{"BodyCutShort", {0x07, 0x00, 0x00}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwiLink, AFailedPacketOrFlagWriteIsAnIoError) {
  sys->serial_write_failure = errno_code(EIO);
  Bytes buffer = info_buffer(0x77);
  EXPECT_EQ(t.send_recv_buf(microseconds(500), info_longest, buffer).error(),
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

class LateReply : public ::testing::TestWithParam<const char*> {
 protected:
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  TransportProtocol t = open_ok(sys, GetParam());
  bool i2c() const { return t.link() == Link::I2c; }
  milliseconds interval() const {
    return i2c() ? link::i2c_poll_interval : link::swi_poll_interval;
  }
  // When the chip was asked for the reply: the I2C reads, or the transmit flags.
  std::vector<std::chrono::steady_clock::time_point> asks() const {
    if (i2c()) return sys->i2c_read_times;
    return {sys->serial_write_times.begin() + 1, sys->serial_write_times.end()};
  }
};

INSTANTIATE_TEST_SUITE_P(Links, LateReply, ::testing::Values("/dev/i2c-1", "/dev/ttyS1"),
                         [](const auto& info) {
                           return std::string(info.param)[5] == 'i' ? "I2c" : "Swi";
                         });

TEST_P(LateReply, IsFetchedWithinAPollIntervalOfTheChipBeingDone) {
  const Bytes reply = testing::data_packet(Bytes(64, 0x3C));
  sys->chip = [&](const Bytes&) { return reply; };
  for (const auto& c : late_cases) {
    sys->chip_busy[0x30] = c.busy;
    sys->i2c_read_times.clear();
    sys->serial_write_times.clear();
    const auto sent = sys->clock;
    Bytes buffer = info_buffer(t.prefix_byte());
    const auto r = t.send_recv_buf(c.wait, c.longest, buffer);
    ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
    EXPECT_EQ(buffer, reply) << c.name;
    const auto asked = asks();
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_GE(asked.front() - sent, c.wait) << c.name << ": the first ask waits the fixed time";
    EXPECT_GE(asked.back(), sys->ready_at) << c.name;
    EXPECT_LE(asked.back(), sys->ready_at + interval()) << c.name;
  }
}

TEST_P(LateReply, ASilentChipIsAskedUntilItsLongestTimeAndTheMarginHavePassed) {
  for (const auto& c : late_cases) {
    sys->i2c_read_times.clear();
    sys->serial_write_times.clear();
    const auto sent = sys->clock;
    Bytes buffer = info_buffer(t.prefix_byte());
    EXPECT_EQ(t.send_recv_buf(c.wait, c.longest, buffer).error(), Error::timeout()) << c.name;
    const auto asked = asks();
    ASSERT_GE(asked.size(), 2u) << c.name;
    for (std::size_t i = 1; i < asked.size(); ++i) {
      EXPECT_LE(asked[i] - asked[i - 1], interval()) << c.name << ", ask " << i;
    }
    const auto limit = c.longest + link::reply_margin;
    // The last ask starts no earlier than a poll interval before the limit, none after it.
    EXPECT_GE(asked.back() - sent, limit - interval()) << c.name;
    EXPECT_LE(asked.back() - sent, limit + (i2c() ? microseconds(0) : microseconds(64 * 45)))
        << c.name;
    EXPECT_LE(sys->clock - sent, limit + microseconds(64 * 45) + interval()) << c.name;
  }
}

}  // namespace
}  // namespace secure_element
