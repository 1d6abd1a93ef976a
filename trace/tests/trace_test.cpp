/*
 * Checks the trace through its public interface: lazy formatting, line layout, time stamps, byte
 * and error text, and nested withholding. Tests that need output install a sink that appends each
 * line to the fixture's vector. Because the trace state is shared by the whole process, the
 * fixture removes the sink after each test, so that the next one starts with the trace off.
 */
#include "trace/trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

// A format argument that records whether anyone formatted it.
struct Probe {
  // Points to the test's own counter, so the count survives however the probe is passed along.
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Probe> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const Probe& p, Context& ctx) const {
    ++*p.formatted;
    return fmt::format_to(ctx.out(), "probe");
  }
};

namespace {

class TraceTest : public ::testing::Test {
 protected:
  // The sink captures the fixture, so it has to go before the fixture is destroyed.
  void TearDown() override { trace::set_sink({}); }

  void capture() {
    trace::set_sink([this](std::string_view l) { lines.emplace_back(l); });
  }

  std::vector<std::string> lines;
};

TEST_F(TraceTest, WithoutSinkNothingIsFormatted) {
  int formatted = 0;
  ASSERT_FALSE(trace::on());
  trace::line("ecc", "{}", Probe{&formatted});
  EXPECT_EQ(formatted, 0);

  capture();
  trace::line("ecc", "{}", Probe{&formatted});
  EXPECT_EQ(formatted, 1);

  // Turning the trace off again must stop formatting too: the counter stays at 1 and no second
  // line arrives.
  trace::set_sink({});
  trace::line("ecc", "{}", Probe{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(TraceTest, LineCarriesTimeAreaAndEventWithOneLineBreak) {
  capture();
  const std::uint8_t info[] = {0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5d};
  trace::line("link", "i2c send 60 [{}]", trace::Hex{info});
  ASSERT_EQ(lines.size(), 1u);
  // regex_match has to cover the entire string, so a second line break or any trailing text would
  // fail.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"([0-9]+\.[0-9]{3} ms link i2c send 60 \[07 30 00 00 00 03 5d\]\n)")))
      << lines[0];
}

TEST_F(TraceTest, TimeStampsCountFromTheSinkOnTheGivenClock) {
  using std::chrono::microseconds;
  // Starts well away from the clock's epoch, so that a stamp counted from the epoch instead of
  // from the sink's installation would show five hours too much.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  // The clock refers to the local variable, so moving that forward is all it takes to let time
  // pass.
  trace::set_sink([this](std::string_view l) { lines.emplace_back(l); }, [&now] { return now; });
  struct Case {
    microseconds advance;
    std::string line;
  };
  const Case cases[] = {
      {microseconds(0), "0.000 ms sys e\n"},
      {microseconds(7), "0.007 ms sys e\n"},
      {microseconds(2338), "2.345 ms sys e\n"},
      {std::chrono::seconds(61), "61002.345 ms sys e\n"},
  };
  for (const auto& c : cases) {
    // The advances add up: 0, 7 and 2338 microseconds make 2345, hence "2.345", and 61 seconds
    // more give "61002.345".
    now += c.advance;
    trace::line("sys", "e");
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(TraceTest, HexMatchesTheSimulatorBusLogStyle) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0xAB, 0x0F, 0xF0}, "ab 0f f0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", trace::Hex{c.bytes}), c.text);
}

TEST_F(TraceTest, SystemErrorsShowTheirNameAndText) {
  EXPECT_EQ(trace::describe(std::error_code(ENOENT, std::system_category())),
            "ENOENT (No such file or directory)");
  // This code is in the generic category, the one above in the system category; both must show the
  // name.
  EXPECT_EQ(trace::describe(std::make_error_code(std::errc::inappropriate_io_control_operation)),
            "ENOTTY (Inappropriate ioctl for device)");
  EXPECT_EQ(trace::errno_name(ENXIO), "ENXIO");
  EXPECT_EQ(trace::errno_name(EACCES), "EACCES");
  // A value with no case in the switch falls back to its number.
  EXPECT_EQ(trace::errno_name(4095), "errno 4095");
  // What a socket's connect, write and read can answer.
  for (const int socket_error : {ECONNREFUSED, ECONNRESET, ENOTSOCK, EAGAIN, EPIPE})
    EXPECT_FALSE(trace::errno_name(socket_error).starts_with("errno")) << socket_error;
}

TEST_F(TraceTest, WithholdingLastsAsLongAsItsGuard) {
  EXPECT_FALSE(trace::withheld());
  {
    const trace::Withhold outer;
    {
      const trace::Withhold inner;
      EXPECT_TRUE(trace::withheld());
    }
    // The inner guard has gone and the count dropped from 2 to 1, so bytes are still withheld.
    EXPECT_TRUE(trace::withheld());
  }
  EXPECT_FALSE(trace::withheld());
}

}  // namespace
