// The trace of the driver's system calls and exchanges, on a simulated chip.

#include "secure_element/traced_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <trace/trace.hpp>
#include <vector>

#include "secure_element/ecc.hpp"
#include "chip_rig.hpp"

namespace secure_element {
namespace {

using ecc608_sim::Faults;
using testing::Bytes;
using testing::SimulatedSystem;

const Bytes info_data{0x00, 0x00, 0x60, 0x02};

class TracedDriver : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    trace::set_sink([this](std::string_view l) { lines_ += std::string(l); });
  }
  void TearDown() override { trace::set_sink({}); }

  Ecc open(Faults faults = {}) {
    sim = testing::simulated(GetParam())
              .eeprom(testing::locked_with_keys(i2c()))
              .faults(std::move(faults))
              .build();
    auto t = TransportProtocol::from_path(sim.path(), 0x60, traced(sim.system()));
    EXPECT_TRUE(t.has_value());
    return Ecc(std::move(*t));
  }
  bool i2c() const { return GetParam() == Link::I2c; }

  // How many trace lines match `pattern` (the time stamp and area included).
  std::size_t count(const std::string& pattern) const {
    const std::regex re(pattern);
    return static_cast<std::size_t>(std::distance(
        std::sregex_iterator(lines_.begin(), lines_.end(), re), std::sregex_iterator()));
  }

  SimulatedSystem sim = testing::simulated(GetParam()).build();
  std::string lines_;
};

TEST_P(TracedDriver, AnExchangeShowsEachPacketOncePerLayerAndPassesResultsThrough) {
  Ecc ecc = open();
  const auto info = ecc.get_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, info_data);

  EXPECT_EQ(
      count(R"(\d+\.\d{3} ms ecc Info attempt 1/10: \[07 30 00 00 00 03 5d\], wait \d+ us\n)"), 1u)
      << lines_;
  EXPECT_EQ(count(R"(ms ecc Info done: 4 bytes in \d+\.\d{3} ms, 1 attempt\n)"), 1u) << lines_;
  if (i2c()) {
    EXPECT_EQ(count(R"(ms sys open /dev/i2c-1 O_RDWR -> fd 3\n)"), 1u) << lines_;
    EXPECT_EQ(count(R"(ms sys ioctl fd 3 I2C_SLAVE_FORCE 0x60 \(96\) -> ok\n)"), 1u) << lines_;
    EXPECT_EQ(
        count(R"(ms sys ioctl fd 3 I2C_RDWR 1 msg: w 60 \[03 07 30 00 00 00 03 5d\] -> ok\n)"), 1u)
        << lines_;
    // A read shows what came back, all 75 bytes of it.
    EXPECT_EQ(
        count(
            R"(ms sys ioctl fd 3 I2C_RDWR 1 msg: r 60 \[07 00 00 60 02 [0-9a-f]{2} [0-9a-f]{2}( [0-9a-f]{2}){68}\] -> ok\n)"),
        1u)
        << lines_;
  } else {
    EXPECT_EQ(count(R"(ms sys open /dev/ttyS1 O_RDWR\|O_NOCTTY\|O_NONBLOCK -> fd 3\n)"), 1u)
        << lines_;
    EXPECT_EQ(count(R"(ms sys write fd 3 \[(f[df] ){63}f[df]\] -> 64 written\n)"), 1u) << lines_;
    // The wake byte is drained at the wake speed before the line speed returns, and the clear
    // says that it drops received bytes alone.
    EXPECT_EQ(count(R"(ms link swi wake: 00 at 115200 baud, drained, then 1500 us hold-off\n)"
                    R"(.* ms sys termios fd 3 115200 baud -> ok\n)"
                    R"(.* ms sys write fd 3 \[00\] -> 1 written\n)"
                    R"(.* ms sys tcdrain fd 3 -> ok\n)"
                    R"(.* ms sys sleep 1500 us\n)"
                    R"(.* ms sys termios fd 3 230400 baud -> ok\n)"
                    R"(.* ms sys tcflush fd 3 TCIFLUSH \(received bytes\) -> ok\n)"),
              1u)
        << lines_;
  }
  // The command packet at the command level, and on I2C the bytes on the bus; the single-wire
  // bus carries symbols. The link names no bytes at all.
  EXPECT_EQ(count("07 30 00 00 00 03 5d"), i2c() ? 2u : 1u) << lines_;
  EXPECT_EQ(count(R"(\[07 00 00 60 02 )"), i2c() ? 1u : 0u) << lines_;
  EXPECT_EQ(count(R"(ms link [^\n]*\[)"), 0u) << lines_;
}

TEST_P(TracedDriver, AFailedOpenNamesTheCallThePathAndTheErrno) {
  const std::string missing = i2c() ? "/dev/i2c-7" : "/dev/ttyS7";
  EXPECT_FALSE(TransportProtocol::from_path(missing, 0x60, traced(sim.system())).has_value());
  EXPECT_EQ(count("ms sys open " + missing +
                  R"( O_RDWR\S* -> ENOENT \(No such file or directory\)\n)"),
            1u)
      << lines_;
}

TEST_P(TracedDriver, EveryRetryGivesItsReason) {
  struct Case {
    const char* name;
    Faults faults;
    std::string reason;
  };
  const Case cases[] = {
      {"crc", {.corrupt_crc_next = 1}, "CRC error; retrying"},
      {"status", {.answer_next = {ecc608_sim::status_packet(0x05)}}, "status 0x05 Fault; retrying"},
      {"short", {.bad_count_next = 1, .bad_count_value = 1}, "no usable reply; retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Ecc ecc = open(c.faults);
    ASSERT_TRUE(ecc.get_info().has_value());
    EXPECT_EQ(count("ms ecc Info attempt 1/10 failed: " +
                    std::regex_replace(c.reason, std::regex(R"([().])"), R"(\$&)") + "\n"),
              1u)
        << lines_;
    EXPECT_EQ(count(R"(ms ecc Info done: 4 bytes in \d+\.\d{3} ms, 2 attempts\n)"), 1u) << lines_;
  }
}

TEST_P(TracedDriver, ARefusalIsNotRetriedAndSaysSo) {
  Ecc ecc = open({.status_for_opcode = {{ecc608_sim::opcode::info, 0x0F}}});
  EXPECT_FALSE(ecc.get_info().has_value());
  EXPECT_EQ(count(R"(ms ecc Info attempt 1/10 failed: status 0x0f ExecError; not retried)"), 1u)
      << lines_;
  EXPECT_EQ(count(R"(attempt 2/10)"), 0u) << lines_;
}

TEST_P(TracedDriver, TheSharedSecretOfAKeyAgreementIsWithheld) {
  Ecc ecc = open();
  const auto [x, y] = testing::base_point();
  // The same agreement twice, untraced and traced: the second must not show what the first gave.
  trace::set_sink({});
  const auto secret = ecc.ecdh(0, x, y);
  ASSERT_TRUE(secret.has_value());
  trace::set_sink([this](std::string_view l) { lines_ += std::string(l); });
  ASSERT_EQ(ecc.ecdh(0, x, y).value(), *secret);
  const Bytes head(secret->begin(), secret->begin() + 6);
  EXPECT_EQ(count(fmt::format("{}", trace::Hex{head})), 0u) << lines_;
  EXPECT_GE(count("withheld"), 1u) << lines_;
  EXPECT_EQ(count(R"(ms ecc ECDH done: 32 bytes)"), 1u) << lines_;
}

TEST_P(TracedDriver, TimesAreTheSimulatedChipsThoughTheTestWaitsForNone) {
  // A GenKey that keeps the chip busy for 600 ms of its time, and none of the test's.
  ecc608_sim::Settings slow_genkey;
  slow_genkey.times.genkey = std::chrono::milliseconds(600);
  auto eeprom =
      ecc608_sim::blank_eeprom(ecc608_sim::default_serial, ecc608_sim::default_revision, i2c());
  eeprom.config[87] = 0x00;  // a new key needs the configuration locked
  sim = testing::simulated(GetParam()).eeprom(eeprom).settings(slow_genkey).build();
  auto t = TransportProtocol::from_path(sim.path(), 0x60, traced(sim.system()));
  ASSERT_TRUE(t.has_value());
  Ecc ecc(std::move(*t));
  lines_.clear();
  trace::set_sink([this](std::string_view l) { lines_ += std::string(l); },
                  [this] { return sim.system()->now(); });
  const auto installed = sim.clock();

  ASSERT_TRUE(ecc.genkey(GenKeyMode::Private, 5).has_value());

  // The exchange lasted as long as the chip took on its clock, and the last line (the done line)
  // is stamped with the simulated time that has passed since the sink was installed.
  std::smatch done;
  ASSERT_TRUE(std::regex_search(
      lines_, done,
      std::regex(R"((\d+\.\d{3}) ms ecc GenKey done: 64 bytes in (\d+)\.\d{3} ms, 1 attempt\n$)")))
      << lines_;
  EXPECT_EQ(done[1].str(), trace::millis(sim.clock() - installed)) << lines_;
  const int took_ms = std::stoi(done[2].str());
  EXPECT_GE(took_ms, 600) << lines_;
  EXPECT_LE(took_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(sim.clock() - installed).count())
      << lines_;
}

INSTANTIATE_TEST_SUITE_P(Links, TracedDriver, ::testing::Values(Link::I2c, Link::Swi),
                         [](const auto& info) { return testing::link_name(info.param); });

TEST(TracedI2c, ASilentChipShowsTenUnacknowledgedAttempts) {
  std::string lines;
  trace::set_sink([&](std::string_view l) { lines += std::string(l); });
  auto sim = SimulatedSystem::i2c().faults({.silent = true}).build();
  auto t = TransportProtocol::from_path(sim.path(), 0x60, traced(sim.system()));
  ASSERT_TRUE(t.has_value());
  Ecc ecc(std::move(*t));
  EXPECT_FALSE(ecc.get_info().has_value());
  trace::set_sink({});
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_NE(lines.find(fmt::format("ecc Info attempt {}/10 failed: no acknowledge (ENXIO); {}\n",
                                     attempt, attempt == 10 ? "giving up" : "retrying")),
              std::string::npos)
        << attempt << "\n"
        << lines;
  }
}

}  // namespace
}  // namespace secure_element
