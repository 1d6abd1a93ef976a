/*
 * Runs TransportProtocol against a simulated chip with a simulated clock, over I2C and the
 * single-wire serial link. The opening tests compare the system calls recorded by the rig's script
 * with an expected list, then make single steps of the opening fail. The busy-chip tests wake the
 * chip, note the clock and send Info through send_recv_buf, then judge the polling by when the
 * host asked and when the chip heard it. The log of writes must be cleared after the wake, because
 * asks() takes the first entry for the command.
 */
#include "secure_element/transport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "transport_test_support.hpp"

namespace secure_element {
namespace {

using namespace transport_test;

// Opening by path, and a chip still busy: both links.

// ---------------------------------------------------------------- opening

struct PathCase {
  const char* path;
  std::optional<Link> link;  // nullopt: InvalidAddress
  // The whole call log in order; an empty list means the path is refused before any system call.
  std::vector<std::string> calls;
};

class OpenPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(OpenPath, ChoosesTheLinkFromThePath) {
  const auto& c = GetParam();
  const bool i2c = c.link == Link::I2c;
  // A refused path has no link, so it gets the serial rig, whose log must then stay empty.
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

// The cases sit at the edges of the match: "/dev/i2c" is accepted without a bus number, while
// "/dev/i2" and "/dev/tt" are one character too short.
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

TEST(OpenFailures, ReportTheLinkErrorWithTheOsTextAndCloseTheFile) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void(Script&)> setup;
    Error expected;
    // Expected closes: 0 when the open itself fails, 1 when a later step fails and the descriptor
    // has to be given back.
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
    // The failure has to be in place before from_path, which makes all the opening calls itself.
    c.setup(*rig.script);
    auto t = TransportProtocol::from_path(c.path, 0x60, rig.sys);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error(), c.expected) << c.name;
    EXPECT_FALSE(t.error().causes().empty()) << c.name;
    EXPECT_EQ(rig.script->closed, c.closed) << c.name;
    EXPECT_EQ(rig.sim.open_files(), 0u) << c.name;
  }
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

// Two cases have the chip busy for its whole longest time, so the reply comes at the last
// permitted moment. SignAt115ms leaves 115 - 64 = 51 ms of polling after the fixed wait.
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
    // Entry 0 is the command, so the asks start at index 1.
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
    // Every case sends Info; only its execution time changes, so one known reply serves for the
    // Sign and GenKey timings too.
    s.times.info = c.busy;
    Rig rig(testing::simulated(GetParam()).settings(s));
    auto t = open(rig);
    ASSERT_TRUE(t->send_wake());
    rig.script->writes.clear();
    const auto sent = rig.sim.clock();
    // The buffer carries the prefix and command in, and the reply out.
    Bytes buffer = info_buffer(t->prefix_byte());
    const auto r = t->send_recv_buf(c.wait, c.longest, buffer);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(buffer, info_reply);
    // The chip's side: every ask it heard, the last one answered.
    const auto fetched = fetches(rig, sent);
    ASSERT_FALSE(fetched.empty());
    // Counted from when the chip took the command, not from `sent`, as sending takes time of its
    // own.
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
    // With fewer than two asks the loop below would have no gap to check.
    ASSERT_GE(asked.size(), 2u);
    // The host sleeps in whole microseconds, the line's symbols take fractions of one.
    const microseconds rounding{1};
    for (std::size_t i = 1; i < asked.size(); ++i) {
      EXPECT_LE(asked[i] - asked[i - 1], interval() + rounding) << "ask " << i;
    }
    const auto limit = c.longest + link::reply_margin;
    // The last ask starts no earlier than a poll interval before the limit, none after it.
    EXPECT_GE(asked.back() - sent, limit - interval());
    // `sent` is read before the command goes out. On the serial link its 8 bytes, prefix included,
    // become 64 symbols, and at 45 us each that allows 2880 us more; I2C gets no allowance here.
    EXPECT_LE(asked.back() - sent,
              limit + (i2c() ? microseconds(0) : microseconds(64 * 45) + rounding));
    // The call itself must also return on time, at most one poll interval beyond the limit and the
    // sending allowance.
    EXPECT_LE(rig.sim.clock() - sent, limit + microseconds(64 * 45) + interval());
  }
}

}  // namespace
}  // namespace secure_element
