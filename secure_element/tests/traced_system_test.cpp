// The trace of the driver's system calls and exchanges, on the scripted system.

#include "secure_element/traced_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <trace/trace.hpp>
#include <vector>

#include "fake_system.hpp"
#include "secure_element/ecc.hpp"

namespace secure_element {
namespace {

using testing::Bytes;
using testing::FakeSystem;

const Bytes info_data{0x00, 0x00, 0x60, 0x02};

class TracedDriver : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    trace::set_sink([this](std::string_view l) { lines_ += std::string(l); });
  }
  void TearDown() override { trace::set_sink({}); }

  Ecc open() {
    auto t = TransportProtocol::from_path(GetParam(), 0x60, traced(fake));
    EXPECT_TRUE(t.has_value());
    return Ecc(std::move(*t));
  }
  bool i2c() const { return std::string(GetParam()).starts_with("/dev/i2c"); }

  // How many trace lines match `pattern` (the time stamp and area included).
  std::size_t count(const std::string& pattern) const {
    const std::regex re(pattern);
    return static_cast<std::size_t>(std::distance(
        std::sregex_iterator(lines_.begin(), lines_.end(), re), std::sregex_iterator()));
  }

  std::shared_ptr<FakeSystem> fake = std::make_shared<FakeSystem>();
  std::string lines_;
};

TEST_P(TracedDriver, AnExchangeShowsItsPacketsOnEveryLayerAndPassesResultsThrough) {
  fake->chip = [](const Bytes&) { return testing::data_packet(info_data); };
  Ecc ecc = open();
  const auto info = ecc.get_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, info_data);

  EXPECT_EQ(
      count(R"(\d+\.\d{3} ms ecc Info attempt 1/10: \[07 30 00 00 00 03 5d\], wait \d+ us\n)"), 1u)
      << lines_;
  EXPECT_EQ(count(R"(ms ecc Info done: 4 bytes in \d+\.\d{3} ms, 1 attempt\n)"), 1u) << lines_;
  if (i2c()) {
    EXPECT_EQ(count(R"(ms sys open /dev/i2c-1 O_RDWR -> fd 7\n)"), 1u) << lines_;
    EXPECT_EQ(count(R"(ms sys ioctl fd 7 I2C_SLAVE_FORCE 0x60 \(96\) -> ok\n)"), 1u) << lines_;
    EXPECT_EQ(
        count(R"(ms sys ioctl fd 7 I2C_RDWR 1 msg: w 60 \[03 07 30 00 00 00 03 5d\] -> ok\n)"), 1u)
        << lines_;
    // A read shows what came back, all 75 bytes of it.
    EXPECT_EQ(
        count(
            R"(ms sys ioctl fd 7 I2C_RDWR 1 msg: r 60 \[07 00 00 60 02 [0-9a-f]{2} [0-9a-f]{2}( [0-9a-f]{2}){68}\] -> ok\n)"),
        1u)
        << lines_;
    EXPECT_EQ(count(R"(ms link i2c reply \[07 00 00 60 02 [0-9a-f]{2} [0-9a-f]{2}\]\n)"), 1u)
        << lines_;
  } else {
    EXPECT_EQ(count(R"(ms sys open /dev/ttyS1 O_RDWR\|O_NOCTTY\|O_NONBLOCK -> fd 7\n)"), 1u)
        << lines_;
    EXPECT_EQ(count(R"(ms link swi command \[77 07 30 00 00 00 03 5d\] as 64 symbols\n)"), 1u)
        << lines_;
    EXPECT_EQ(count(R"(ms sys write fd 7 \[(f[df] ){63}f[df]\] -> 64 written\n)"), 1u) << lines_;
    EXPECT_EQ(count(R"(ms link swi reply \[07 00 00 60 02 [0-9a-f]{2} [0-9a-f]{2}\]\n)"), 1u)
        << lines_;
    // The wake byte is drained at the wake speed before the line speed returns, and the clear
    // says that it drops received bytes alone.
    EXPECT_EQ(count(R"(ms link swi wake: 00 at 115200 baud, drained, then 1500 us hold-off\n)"
                    R"(.* ms sys termios fd 7 115200 baud -> ok\n)"
                    R"(.* ms sys write fd 7 \[00\] -> 1 written\n)"
                    R"(.* ms sys tcdrain fd 7 -> ok\n)"
                    R"(.* ms sys sleep 1500 us\n)"
                    R"(.* ms sys termios fd 7 230400 baud -> ok\n)"
                    R"(.* ms sys tcflush fd 7 TCIFLUSH \(received bytes\) -> ok\n)"),
              1u)
        << lines_;
  }
}

TEST_P(TracedDriver, AFailedOpenNamesTheCallThePathAndTheErrno) {
  fake->open_failures[GetParam()] = std::error_code(ENOENT, std::system_category());
  EXPECT_FALSE(TransportProtocol::from_path(GetParam(), 0x60, traced(fake)).has_value());
  EXPECT_EQ(count(std::string(R"(ms sys open )") + GetParam() +
                  R"( O_RDWR\S* -> ENOENT \(No such file or directory\)\n)"),
            1u)
      << lines_;
}

TEST_P(TracedDriver, EveryRetryGivesItsReason) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string reason;
  };
  Bytes damaged = testing::data_packet(info_data);
  damaged.back() ^= 0x01;
  const Case cases[] = {
      {"crc", damaged, "CRC error; retrying"},
      {"status", testing::status_packet(0x05), "status 0x05 Fault; retrying"},
      {"short", Bytes{0x01}, "no usable reply; retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    int answered = 0;
    fake->chip = [&](const Bytes&) {
      return answered++ == 0 ? c.reply : testing::data_packet(info_data);
    };
    Ecc ecc = open();
    ASSERT_TRUE(ecc.get_info().has_value());
    EXPECT_EQ(count("ms ecc Info attempt 1/10 failed: " +
                    std::regex_replace(c.reason, std::regex(R"([().])"), R"(\$&)") + "\n"),
              1u)
        << lines_;
    EXPECT_EQ(count(R"(ms ecc Info done: 4 bytes in \d+\.\d{3} ms, 2 attempts\n)"), 1u) << lines_;
  }
}

TEST_P(TracedDriver, ARefusalIsNotRetriedAndSaysSo) {
  fake->chip = [](const Bytes&) { return testing::status_packet(0x0F); };
  Ecc ecc = open();
  EXPECT_FALSE(ecc.get_info().has_value());
  EXPECT_EQ(count(R"(ms ecc Info attempt 1/10 failed: status 0x0f ExecError; not retried)"), 1u)
      << lines_;
  EXPECT_EQ(count(R"(attempt 2/10)"), 0u) << lines_;
}

TEST_P(TracedDriver, TheSharedSecretOfAKeyAgreementIsWithheld) {
  const Bytes secret(32, 0x5E);
  fake->chip = [&](const Bytes&) { return testing::data_packet(secret); };
  Ecc ecc = open();
  const Bytes x(32, 0x11), y(32, 0x22);
  ASSERT_TRUE(ecc.ecdh(0, x, y).has_value());
  EXPECT_EQ(count("5e 5e"), 0u) << lines_;
  EXPECT_GE(count("withheld"), 1u) << lines_;
  EXPECT_EQ(count(R"(ms ecc ECDH done: 32 bytes)"), 1u) << lines_;
}

INSTANTIATE_TEST_SUITE_P(Links, TracedDriver, ::testing::Values("/dev/i2c-1", "/dev/ttyS1"),
                         [](const auto& info) {
                           return std::string(info.param).starts_with("/dev/i2c") ? "I2c" : "Swi";
                         });

TEST(TracedI2c, ASilentChipShowsTenUnacknowledgedAttempts) {
  std::string lines;
  trace::set_sink([&](std::string_view l) { lines += std::string(l); });
  auto fake = std::make_shared<FakeSystem>();
  fake->i2c_write_failure = std::error_code(ENXIO, std::system_category());
  auto t = TransportProtocol::from_path("/dev/i2c-1", 0x60, traced(fake));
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
