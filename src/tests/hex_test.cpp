/*
 * Table-driven checks of how hex text is turned into bytes. Each row gives a text and either the
 * bytes expected or the full error report, and one parameterized body runs them all. The label
 * passed to the reader is expected back at the start of each report.
 */
#include "tarnwick/hex.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct HexCase {
  const char* label;
  std::string text;
  std::vector<std::uint8_t> bytes;
  // Positions in the reports count bytes from 1, so the x of "0x12" is character 2. When this is
  // set, bytes isn't compared.
  std::string error;  // empty when the text reads
};

class ReadHex : public testing::TestWithParam<HexCase> {};

TEST_P(ReadHex, TakesTwoDigitsPerByteAndNothingElse) {
  const auto& c = GetParam();
  const auto read = read_hex(c.text, "--message");
  if (c.error.empty()) {
    ASSERT_TRUE(read.has_value()) << read.error().report();
    EXPECT_EQ(*read, c.bytes);
    return;
  }
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().report(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadHex,
    testing::Values(
        HexCase{"empty_is_no_bytes", "", {}, ""},
        HexCase{"both_cases", "00aBfF7e", {0x00, 0xAB, 0xFF, 0x7E}, ""},
        HexCase{"odd", "abc", {}, "--message is not hex: it has an odd number of digits (3)"},
        HexCase{"prefix", "0x12", {}, "--message is not hex: character 2 ('x') is not a hex digit"},
        HexCase{"blank",
                "12 34",
                {},
                "--message is not hex: character 3 (byte 0x20) is not a hex digit"},
        // A wrong character is reported before an odd length.
        HexCase{"wrong_and_odd",
                "12g",
                {},
                "--message is not hex: character 3 ('g') is not a hex digit"},
        HexCase{"not_ascii",
                "1\xc3\xa9",
                {},
                "--message is not hex: character 2 (byte 0xc3) is not a hex digit"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarnwick
