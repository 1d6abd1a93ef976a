/*
 * Checks the URI splitter and the decimal reader with tables of inputs and expected results. Each
 * table row is a plain struct that a parameterised test feeds to the parser, comparing either the
 * parts or the kind of error. Host and port are tested apart from the split, since they are taken
 * out of an authority already parsed. Single tests pin the length limits and the exact error
 * wording. The tests share no state, so they can run in any order.
 */
#include "tarnwick/device/uri.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarnwick {
namespace {

// One input with its expected outcome. When `error` is set the test looks at nothing else, so
// rejected rows stop after two values. The optional parts keep absent apart from empty: nullopt
// means the delimiter never appeared, "" that nothing followed it. The path is never absent, only
// empty.
struct UriCase {
  std::string text;
  std::optional<UriErrorKind> error{};
  std::optional<std::string> scheme{};
  std::optional<std::string> authority{};
  std::string path{};
  std::optional<std::string> query{};
  std::optional<std::string> fragment{};
};

class UriParse : public testing::TestWithParam<UriCase> {};

TEST_P(UriParse, SplitsOrRejects) {
  const auto& c = GetParam();
  const auto uri = Uri::parse(c.text);
  if (c.error) {
    ASSERT_FALSE(uri) << c.text;
    // Both kinds are compared as text, so a mismatch prints readable names.
    EXPECT_EQ(to_string(uri.error()), to_string(*c.error)) << c.text;
    return;
  }
  // The fatal form is needed here: the lines below dereference the result, which holds no parts
  // after a failure.
  ASSERT_TRUE(uri) << c.text << ": " << to_string(uri.error());
  EXPECT_EQ(uri->scheme, c.scheme);
  EXPECT_EQ(uri->authority, c.authority);
  EXPECT_EQ(uri->path, c.path);
  EXPECT_EQ(uri->query, c.query);
  EXPECT_EQ(uri->fragment, c.fragment);
}

using K = UriErrorKind;
using std::nullopt;

// Rows run as Cases/UriParse and are numbered by position, so a row inserted in the middle renames
// those after it. The first `#` ends the query search: "/unit#7.key?x" has path "/unit", no query
// and fragment "7.key?x". Text with neither scheme nor leading slash is all authority, as
// "ecc:i2c-1" shows, but "dir/keyfile" is refused. Percent escapes stay undecoded, and are
// accepted in a path or user part but not in a host.
INSTANTIATE_TEST_SUITE_P(
    Cases, UriParse,
    testing::Values(
        UriCase{"ecc://i2c-1", nullopt, "ecc", "i2c-1", "", nullopt},
        UriCase{"ecc://i2c-0:54?slot=3", nullopt, "ecc", "i2c-0:54", "", "slot=3"},
        UriCase{"ecc://i2c-1/ignored/path#frag", nullopt, "ecc", "i2c-1", "/ignored/path", nullopt,
                "frag"},
        UriCase{"file://localhost/var/lib/key", nullopt, "file", "localhost", "/var/lib/key",
                nullopt},
        UriCase{"/var/lib/key?x=1#f", nullopt, nullopt, nullopt, "/var/lib/key", "x=1", "f"},
        UriCase{"/unit#7.key?x", nullopt, nullopt, nullopt, "/unit", nullopt, "7.key?x"},
        UriCase{"/unit?#", nullopt, nullopt, nullopt, "/unit", "", ""},
        UriCase{"/a%20b", nullopt, nullopt, nullopt, "/a%20b", nullopt},
        UriCase{"keyfile", nullopt, nullopt, "keyfile", "", nullopt},
        UriCase{"ecc:i2c-1", nullopt, nullopt, "ecc:i2c-1", "", nullopt},
        UriCase{"a://b", nullopt, "a", "b", "", nullopt},
        UriCase{"a:/", K::InvalidFormat},  // too short for a scheme
        UriCase{"user@host:1", nullopt, nullopt, "user@host:1", "", nullopt},
        UriCase{"ecc://us%20er@host", nullopt, "ecc", "us%20er@host", "", nullopt},
        UriCase{"ecc://[::1]:5", nullopt, "ecc", "[::1]:5", "", nullopt}, UriCase{"", K::Empty},
        UriCase{std::string(65535, 'a'), K::TooLong},
        UriCase{std::string(65, 's') + "://h", K::SchemeTooLong},
        UriCase{"file:///var/lib/key", K::InvalidFormat}, UriCase{"dir/keyfile", K::InvalidFormat},
        UriCase{"ecc://a:1:2", K::InvalidAuthority}, UriCase{"ecc://user@", K::InvalidAuthority},
        UriCase{"ecc://ho%41st", K::InvalidAuthority}, UriCase{"ecc://[::1", K::InvalidAuthority},
        UriCase{"/var/my key", K::InvalidUriChar}, UriCase{"/var/key?a b", K::InvalidUriChar},
        UriCase{"/var/\x7f", K::InvalidUriChar}, UriCase{"/var/\xC3\xA9", K::InvalidUriChar},
        UriCase{"ecc://ho st", K::InvalidUriChar}));

// Lower side of the scheme limit; the table holds the upper side, where 65 characters give
// SchemeTooLong.
TEST(UriParse, SchemeOfSixtyFourCharactersIsAccepted) {
  const auto uri = Uri::parse(std::string(64, 's') + "://h");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme->size(), 64u);
}

// The slash plus 65533 letters makes 65534 characters, one fewer than the table's TooLong row.
TEST(UriParse, LongestAcceptedText) {
  EXPECT_TRUE(Uri::parse("/" + std::string(65533, 'a')));
}

struct HostPortCase {
  std::string text;
  std::optional<std::string> host;
  std::optional<std::string> port;
};

class HostPort : public testing::TestWithParam<HostPortCase> {};

TEST_P(HostPort, AreTakenFromTheAuthority) {
  const auto uri = Uri::parse(GetParam().text);
  ASSERT_TRUE(uri);
  const auto host = uri->host();
  // The conversion gives both sides the same type and keeps an absent host distinct from an empty
  // one.
  EXPECT_EQ(host ? std::optional<std::string>(std::string(*host)) : std::nullopt, GetParam().host);
  const auto port = uri->port();
  EXPECT_EQ(port ? std::optional<std::string>(std::string(*port)) : std::nullopt, GetParam().port);
}

// The port comes back as written; whether it is a usable bus address is decided elsewhere.
INSTANTIATE_TEST_SUITE_P(Cases, HostPort,
                         testing::Values(HostPortCase{"ecc://i2c-1", "i2c-1", std::nullopt},
                                         HostPortCase{"ecc://i2c-0:88", "i2c-0", "88"},
                                         HostPortCase{"ecc://i2c-1:abc", "i2c-1", "abc"},
                                         HostPortCase{"ecc://i2c-1:0x35", "i2c-1", "0x35"},
                                         HostPortCase{"ecc://i2c-1:", "i2c-1", ""},
                                         HostPortCase{"ecc://u:p@ttyS1:+7", "ttyS1", "+7"},
                                         HostPortCase{"ecc://u:p@ttyS1", "ttyS1", std::nullopt},
                                         HostPortCase{"ecc://[::1]", "[::1]", std::nullopt},
                                         HostPortCase{"ecc://[::1]:5", "[::1]", "5"},
                                         HostPortCase{"/abs/path", std::nullopt, std::nullopt}));

// `kind` counts only when `value` is unset; rows that expect a number leave it at its default.
struct IntCase {
  std::string text;
  std::uint64_t max;
  std::optional<std::uint64_t> value;
  ParseIntErrorKind kind = ParseIntErrorKind::Empty;
};

class ParseUnsigned : public testing::TestWithParam<IntCase> {};

TEST_P(ParseUnsigned, ReadsDecimalOrNamesTheFault) {
  const auto& c = GetParam();
  const auto r = parse_unsigned(c.text, c.max);
  if (c.value) {
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, *c.value);
  } else {
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.kind) << c.text;
  }
}

using P = ParseIntErrorKind;

// The first fault from the left decides the kind. With a limit of 255, "2560x" already exceeds it
// at 256, so it overflows before the x is reached, while "x2560" fails on its first character. One
// leading plus is accepted, but a plus alone is an invalid digit, not empty input.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUnsigned,
    testing::Values(IntCase{"0", 255, 0}, IntCase{"255", 255, 255}, IntCase{"+7", 255, 7},
                    IntCase{"007", 255, 7}, IntCase{"4294967295", 0xFFFFFFFF, 4294967295u},
                    IntCase{"", 255, std::nullopt, P::Empty},
                    IntCase{"+", 255, std::nullopt, P::InvalidDigit},
                    IntCase{"-1", 255, std::nullopt, P::InvalidDigit},
                    IntCase{"0x2", 255, std::nullopt, P::InvalidDigit},
                    IntCase{" 1", 255, std::nullopt, P::InvalidDigit},
                    IntCase{"1.5", 0xFFFFFFFF, std::nullopt, P::InvalidDigit},
                    IntCase{"++1", 255, std::nullopt, P::InvalidDigit},
                    IntCase{"256", 255, std::nullopt, P::PosOverflow},
                    IntCase{"4294967296", 0xFFFFFFFF, std::nullopt, P::PosOverflow},
                    IntCase{"2560x", 255, std::nullopt, P::PosOverflow},
                    IntCase{"x2560", 255, std::nullopt, P::InvalidDigit}));

// These strings are compared whole, so any rewording in the parser has to be matched here.
TEST(ParseUnsigned, MessagesAndDebugForms) {
  EXPECT_EQ(describe(P::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(describe(P::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(describe(P::PosOverflow), "number too large to fit in target type");
  EXPECT_EQ(debug_form(P::PosOverflow), "ParseIntError { kind: PosOverflow }");
}

}  // namespace
}  // namespace tarnwick
