/*
 * Checks the JSON text layer: number formatting, indented printing, string escaping and UTF-8
 * handling. Expected output is compared as exact text, so a change in spacing, key order or
 * exponent style fails here. Doubles and byte strings run from tables, while documents are built
 * in place and printed with a two-space indent.
 */
#include "tarnwick/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::json {
namespace {

struct DoubleCase {
  double value;
  const char* text;
};

class DoubleFormat : public testing::TestWithParam<DoubleCase> {};

// The rows pin where the notation switches: 1e-5 still prints as 0.00001 but 1.5e-6 takes an
// exponent, and 1e15 prints in full but 1e16 doesn't. A whole number keeps ".0", and negative zero
// keeps its sign.
TEST_P(DoubleFormat, IsShortestWithFractionOrExponent) {
  EXPECT_EQ(format_double(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleFormat,
    testing::Values(DoubleCase{2.0, "2.0"}, DoubleCase{0.45, "0.45"}, DoubleCase{1e-7, "1e-7"},
                    DoubleCase{0.0, "0.0"}, DoubleCase{-0.0, "-0.0"}, DoubleCase{0.4, "0.4"},
                    DoubleCase{2444.99, "2444.99"}, DoubleCase{0.13, "0.13"},
                    DoubleCase{-1.5, "-1.5"}, DoubleCase{1e-5, "0.00001"},
                    DoubleCase{1.5e-6, "1.5e-6"}, DoubleCase{1e15, "1000000000000000.0"},
                    DoubleCase{1e16, "1e16"}, DoubleCase{1.25e21, "1.25e21"},
                    DoubleCase{123456.789, "123456.789"},
                    DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                    DoubleCase{std::numeric_limits<double>::max(), "1.7976931348623157e308"},
                    DoubleCase{5e-324, "5e-324"}));

// The keys go in as name, key, tests and come out as key, name, tests; the nested z and a swap as
// well.
TEST(Pretty, RuntimeDocumentsSortKeysAtEveryLevel) {
  Value doc = Value::object();
  doc["name"] = "n";
  doc["key"] = "k";
  doc["tests"] = Value::object();
  doc["tests"]["z"] = 1;
  doc["tests"]["a"] = Value::object();
  EXPECT_EQ(pretty(doc),
            "{\n  \"key\": \"k\",\n  \"name\": \"n\",\n  \"tests\": {\n    \"a\": {},\n"
            "    \"z\": 1\n  }\n}");
}

// Record differs from Value in that keys print in insertion order, here type, path, list.
TEST(Pretty, RecordsKeepDeclarationOrder) {
  Record rec = Record::object();
  rec["type"] = "ed25519";
  rec["path"] = "/k";
  rec["list"] = Record::array({true, nullptr, -3, Record::array()});
  EXPECT_EQ(
      pretty(rec),
      "{\n  \"type\": \"ed25519\",\n  \"path\": \"/k\",\n  \"list\": [\n    true,\n    null,\n"
      "    -3,\n    []\n  ]\n}");
}

// JSON has no spelling for NaN or infinity, so both print as null.
TEST(Pretty, EmptyContainersAndScalarsAtTopLevel) {
  EXPECT_EQ(pretty(Value::object()), "{}");
  EXPECT_EQ(pretty(Value::array()), "[]");
  EXPECT_EQ(pretty(Value(std::uint64_t{4294967295u})), "4294967295");
  EXPECT_EQ(pretty(Value(std::nan(""))), "null");
  EXPECT_EQ(pretty(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(pretty(Value(0.125)), "0.125");
}

TEST(Pretty, EscapesOnlyQuotesBackslashesAndControls) {
  const std::string raw =
      std::string("q\"b\\/\b\f\n\r\t") + '\x01' + '\x1f' + '\x7f' + "\xE2\x80\xA0";
  EXPECT_EQ(pretty(Value(raw)), "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xE2\x80\xA0\"");
}

struct Utf8Case {
  const char* label;
  std::string bytes;
  bool valid;
  std::string lossy;
};

class Utf8 : public testing::TestWithParam<Utf8Case> {};

// One replacement stands for a truncated but so far valid prefix: E2 80 before "A" gives one.
// Bytes that can't begin or continue a sequence are replaced singly, so the surrogate ED A0 80
// gives three.
TEST_P(Utf8, ValidatesAndReplacesIllFormedSequences) {
  const auto& c = GetParam();
  EXPECT_EQ(is_utf8(c.bytes), c.valid);
  EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
}

// U+FFFD, the replacement character, in UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8,
    testing::Values(Utf8Case{"ascii", "/var/key", true, "/var/key"},
                    Utf8Case{"dagger", "\xE2\x80\xA0", true, "\xE2\x80\xA0"},
                    Utf8Case{"four_byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
                    Utf8Case{"lone_continuation", "a\x80z", false, "a" + fffd + "z"},
                    Utf8Case{"truncated_three_byte",
                             "\xE2\x80"
                             "A",
                             false, fffd + "A"},
                    Utf8Case{"overlong", "\xC0\xAF", false, fffd + fffd},
                    Utf8Case{"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
                    Utf8Case{"above_max", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
                    Utf8Case{"ff_byte", "k\xFF", false, "k" + fffd}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PathValue, RefusesPathsThatAreNotUtf8) {
  EXPECT_EQ(path_value("/tmp/ok")->get<std::string>(), "/tmp/ok");
  const auto bad = path_value("/tmp/\xFFkey");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().report(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tarnwick::json
