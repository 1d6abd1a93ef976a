/*
 * Runs the I2C transport against a simulated chip and checks the ioctls, bus messages and sleeps
 * it produces, and how an exchange ends when the reply is bad, late or missing. A test builds a
 * Rig, opens a transport through it and, where a command follows, wakes the chip first. Results
 * are compared with two records: the script's list of system calls and the simulator's log of bus
 * transfers. Both grow from the moment of opening, so tests either clear the script or skip the
 * entries that the wake left.
 */
#include "secure_element/transport.hpp"

#include <gtest/gtest.h>
#include <linux/i2c.h>

#include <cerrno>
#include <optional>
#include <string>

#include "transport_test_support.hpp"

namespace secure_element {
namespace {

using namespace transport_test;

// ---------------------------------------------------------------- opening

TEST(OpenI2c, SwitchesTenBitAddressingOffOnlyWhenTheAdapterHasIt) {
  Rig plain(SimulatedSystem::i2c("/dev/i2c-3").tenbit_capable(false));
  auto t = open(plain);
  EXPECT_EQ(plain.script->calls,
            (std::vector<std::string>{"open /dev/i2c-3", "I2C_FUNCS", "I2C_SLAVE_FORCE 0x60"}));

  Rig quiet(SimulatedSystem::i2c("/dev/i2c-3"));
  // The scripted query fails but still sets the ten-bit bit in the answer. A transport that
  // ignored the error would add an I2C_TENBIT call to the list below.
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

TEST(Transport, DroppingItClosesTheDevice) {
  Rig rig(SimulatedSystem::i2c());
  {
    auto t = open(rig);
    // After the move only `moved` may own the file. A second close from the emptied `t` would make
    // the closed count 2.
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
  // The members above are built before SetUp runs, so this drops the calls made by opening and
  // leaves each test an empty list.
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
  // Only the first four bytes are compared, so the test does not depend on how many bytes the
  // transport asks for.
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
  // This clears the script's calls but not the bus log, which is why the command is found at index
  // 2 below.
  rig.script->calls.clear();
  Bytes buffer = info_buffer(0x03);
  ASSERT_TRUE(t->send_recv_buf(microseconds(500), info_longest, buffer));
  EXPECT_EQ(buffer, info_reply);
  ASSERT_EQ(bus().size(), 4u);  // the wake and its reply first
  const auto& command = bus()[2].messages[0];
  EXPECT_EQ(command.addr, 0x60);
  EXPECT_EQ(command.flags, 0);
  // The buffer carries the command in and the reply out, so the command has to be built afresh for
  // this comparison.
  EXPECT_EQ(command.data, info_buffer(0x03));
  const auto& read = bus()[3].messages[0];
  EXPECT_EQ(read.flags, I2C_M_RD);
  // The reply itself is 7 bytes long. The transport reads a fixed 75 and then cuts the buffer to
  // the count in the first byte.
  EXPECT_EQ(read.data.size(), 75u);
  EXPECT_EQ(rig.script->calls, (std::vector<std::string>{"I2C_RDWR 1", "sleep 500", "I2C_RDWR 1"}));
}

TEST(I2cPoll, AReadRefusedWhileBusyIsRepeatedAfterAPollInterval) {
  Settings s;
  // The chip stays busy for 1000 us but the first read comes after 800 us, so it is refused and
  // one poll interval follows.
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

// Builds a packet whose first byte is its own length. The count must be at least 1, because the
// first byte is written without a check.
Bytes long_packet(std::uint8_t count) {
  Bytes p(count, 0x33);
  p[0] = count;
  return p;
}

// A count of 80 is cut to the 75 bytes read, while 255 is taken as no reply and times out,
// although both exceed 75. Counts 0 and 1 time out as well. The last case keeps the chip busy for
// 4 ms, well past the 500 us wait, and still expects the 7-byte reply.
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
  // The wake reports success even though nobody answers its read, so the command is the first step
  // that can report the silent chip.
  ASSERT_TRUE(t->send_wake());
  Bytes buffer = info_buffer(0x03);
  auto r = t->send_recv_buf(microseconds(500), info_longest, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(errno_code(ENXIO)));
  EXPECT_EQ(rig.sim.i2c_log().size(), 3u)
      << "the wake, its unanswered read and the command, no read of a reply";
}

}  // namespace
}  // namespace secure_element
