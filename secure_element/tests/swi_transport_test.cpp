/*
 * Checks the single-wire transport, which sends every byte as eight UART symbols, one per bit. The
 * encoder and decoder are tested first as static functions, the decoder on symbols scripted as
 * noise. Wake, sleep and exchange are then compared with exact call lists. An exchange writes the
 * packet, waits for its echo and for the chip to execute, then sends a transmit flag and reads the
 * reply. The remaining tests delay the line, lose flags, remove the echo or spoil the reply, and
 * check whether the exchange recovers or times out.
 */
#include "secure_element/transport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "transport_test_support.hpp"

namespace secure_element {
namespace {

using namespace transport_test;

// ---------------------------------------------------------------- SWI symbols

TEST(SwiSymbols, EncodeLeastSignificantBitFirst) {
  // 0x88 is 10001000 in binary. From the lowest bit up that gives 0,0,0,1,0,0,0,1, with 0xFD for a
  // zero and 0xFF for a one.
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
  // The second half must equal 0x88 encoded alone: bytes keep their order and nothing carries over
  // from one to the next.
  EXPECT_EQ(Bytes(two.begin() + 8, two.end()), SwiTransport::encode_uart_to_swi(Bytes{0x88}));
}

class SwiLink : public ::testing::Test {
 protected:
  Rig rig{SimulatedSystem::swi("/dev/ttyS1")};
  std::unique_ptr<TransportProtocol> t = open(rig);
  // A separate handle for calling the decoder directly. It reads through rig.sys, so the scripted
  // noise reaches it.
  OsFile port{rig.sys, *rig.sim.system()->open(rig.sim.path(), 0)};
  void SetUp() override { rig.script->calls.clear(); }
};

TEST_F(SwiLink, DecodeTreats7Eand7FAsOnesAndAnythingElseAsZero) {
  // The first eight symbols read 1,1,0,0,1,1,0,1 from the lowest bit up, which is 1+2+16+32+128 =
  // 0xB3. In the second eight only the last is a one, giving 0x80. Note that 0xFF counts as a zero
  // here, although the encoder writes it for a one.
  rig.script->noise = {0x7E, 0x7F, 0x7D, 0x00, 0x7F, 0x7E, 0x7C, 0x7F,
                    0xFF, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7F};
  Bytes out(2, 0);
  ASSERT_TRUE(SwiTransport::decode_swi_to_uart(port, out, 2));
  EXPECT_EQ(out, (Bytes{0xB3, 0x80}));
}

TEST_F(SwiLink, DecodeTimesOutKeepingWhatWasDecoded) {
  // Ten symbols make one whole byte, 0x01, and leave two over. The unfinished byte must not be
  // stored, so out[1] keeps its 0xAA.
  rig.script->noise = {0x7F, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7D, 0x7F, 0x7F};
  Bytes out{0xAA, 0xAA};
  auto r = SwiTransport::decode_swi_to_uart(port, out, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::timeout());
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0xAA);
}

TEST_F(SwiLink, DecodeRefusesADestinationTooSmall) {
  // Sixteen symbols are enough for two bytes, so the one-byte destination is the only reason left
  // to refuse.
  rig.script->noise.assign(16, 0x7F);
  Bytes out(1, 0);
  EXPECT_FALSE(SwiTransport::decode_swi_to_uart(port, out, 2));
}

// ---------------------------------------------------------------- SWI exchange

TEST_F(SwiLink, WakeSendsAZeroAtHalfSpeedThenRestoresTheLine) {
  ASSERT_TRUE(t->send_wake());
  // The order matters. The rate drops before the write so that the zero is sent at half speed, and
  // the drain and the wait come before the rate goes back up, so the byte is not cut off or sent
  // too fast. The discard comes last and clears what the wake left in the receive queue.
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
  // Exactly one command shows that the chip heard the packet the first time.
  EXPECT_EQ(rig.sim.commands().size(), 1u);
}

// The first delay is shorter than the 1500 us wait after a wake and the other two are longer. All
// are converted to microseconds, so the last case is named 30000us.
INSTANTIATE_TEST_SUITE_P(Delays, SwiHeldWrites,
                         ::testing::Values(microseconds(200), milliseconds(2), milliseconds(30)),
                         [](const auto& info) { return std::to_string(info.param.count()) + "us"; });

TEST_F(SwiLink, WakeFailsWithTimeoutWhenTheBaudRateCannotChange) {
  rig.script->wake_baud_failure = errno_code(EINVAL);
  // The scripted EINVAL is not passed on; the caller sees a timeout.
  EXPECT_EQ(t->send_wake().error(), Error::timeout());
  // Without the wake speed the zero must not be sent at all.
  EXPECT_TRUE(rig.script->writes.empty());
}

TEST_F(SwiLink, SleepSendsTheSleepFlagAndWaitsForItsSymbols) {
  ASSERT_TRUE(t->send_wake());
  rig.script->writes.clear();
  rig.script->sleeps.clear();
  t->send_sleep();
  EXPECT_EQ(rig.script->written(), std::vector<Bytes>{SwiTransport::encode_uart_to_swi(Bytes{0xCC})});
  // One flag is eight symbols of 45 us each, 360 us in all.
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
  // The 8-byte buffer becomes 64 symbols, which take 2880 us. Sleeps are listed in microseconds
  // and read timeouts in milliseconds, so the two kinds of 500 differ: the reads wait up to 500 ms
  // for an echo, the sleep is the 500 us execution wait. The second discard clears the input
  // before the flag goes out, and the 4 ms read waits for the start of the reply.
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
  // The larger size gives a reply longer than the 75 bytes at which the I2C transport stops, and
  // here nothing may be cut off.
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
  // How many transmit flags the line swallows before it lets one through.
  unsigned lost_flags;
  bool answered;
};

class SwiSlowLine : public ::testing::TestWithParam<SlowLineCase> {};

TEST_P(SwiSlowLine, DelaysTheLineTakesDoNotCountAgainstTheChip) {
  const SlowLineCase& c = GetParam();
  Rig rig(SimulatedSystem::swi("/dev/ttyS1"));
  auto t = open(rig);
  ASSERT_TRUE(t->send_wake());
  // Set after the wake, so that only the exchange meets the bad line. The assignment replaces the
  // whole line state, and settings not named here return to their defaults.
  rig.sim.line() = SerialLine{.receive_delay = c.receive_delay, .lost_transmit_flags = c.lost_flags};
  rig.script->writes.clear();
  const auto sent = rig.sim.clock();
  Bytes buffer = info_buffer(0x77);
  const auto r = t->send_recv_buf(microseconds(500), info_longest, buffer);
  if (c.answered) {
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(buffer, info_reply);
    // The packet and one flag make two writes, and each lost flag adds one. OneFlagLost expects 3,
    // EchoBackAfter120ms expects 2.
    EXPECT_EQ(rig.script->writes.size(), 2u + c.lost_flags) << "a late echo is not a lost flag";
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::timeout());
    // A line that never echoes ends the exchange once its delays have used up their limit.
    EXPECT_LE(rig.sim.clock() - sent,
              info_longest + link::reply_margin + link::line_delay_limit + link::echo_timeout);
  }
}

// The 499 ms case must still count as an echo rather than a lost flag. The last case loses so many
// flags that the exchange has to run out of time first.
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
  // The single write is the packet. Its echo never comes back, so no flag is sent.
  EXPECT_EQ(rig.script->writes.size(), 1u) << "no transmit flag through a line that is not there";
  // The 64 symbols take 2880 us and one echo wait follows. The 500 us execution wait is not part
  // of the sum, because the exchange ends before it.
  EXPECT_EQ(rig.sim.clock() - sent, microseconds(64 * 45) + link::echo_timeout);
}

struct SwiReplyCase {
  const char* name;
  Faults faults;
};

class SwiBadReply : public ::testing::TestWithParam<SwiReplyCase> {};

// Whatever is wrong with the reply, the caller sees the same timeout, so it cannot tell a silent
// chip from a bad count or a short body.
TEST_P(SwiBadReply, EndsInTimeout) {
  Rig rig(SimulatedSystem::swi("/dev/ttyS1").faults(GetParam().faults));
  auto t = open(rig);
  ASSERT_TRUE(t->send_wake());
  Bytes buffer = info_buffer(0x77);
  auto r = t->send_recv_buf(microseconds(500), info_longest, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::timeout());
}

// CountZero and CountOne spoil only the count, Count255 answers with a lone 0xFF, and BodyCutShort
// delivers less than its count announces.
INSTANTIATE_TEST_SUITE_P(
    Replies, SwiBadReply,
    ::testing::Values(SwiReplyCase{"Silent", {.drop_next = 1}},
                      SwiReplyCase{"CountZero", {.bad_count_next = 1, .bad_count_value = 0}},
                      SwiReplyCase{"CountOne", {.bad_count_next = 1, .bad_count_value = 1}},
                      SwiReplyCase{"Count255", {.answer_next = {Bytes{0xFF}}}},
                      SwiReplyCase{"BodyCutShort", {.truncate_next = 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SwiLink, AFailedPacketOrFlagWriteIsAnIoError) {
  // The failure stops the first write, the packet itself, so the test needs no wake beforehand.
  rig.script->serial_write_failure = errno_code(EIO);
  Bytes buffer = info_buffer(0x77);
  EXPECT_EQ(t->send_recv_buf(microseconds(500), info_longest, buffer).error(),
            Error::io(errno_code(EIO)));
}

}  // namespace
}  // namespace secure_element
