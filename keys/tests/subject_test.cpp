/*
 * Table-driven checks of the subject text reader: what text is accepted and as which attributes,
 * what text is refused and with which message, and what DER an accepted subject becomes. Two
 * parameterized suites each pair a case struct with one test body, so a new rule normally needs
 * only a new table row. Both bodies go through Subject::parse, whose result holds either a subject
 * with ordered attributes or an error with a text. The last test takes a parsed subject on to its
 * encoded bytes.
 */
#include "keys/subject.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace keys {
namespace {

using namespace keys::test_support;

// Joins copies of a byte string, so the count is of copies and not of bytes: the two-byte
// "\xc3\xbc" taken 64 times gives 64 characters in 128 bytes. A count of zero or less gives an
// empty string.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// One accepted text and the attributes it must yield. The label becomes part of the test's name,
// so it has to be unique in its table and keep to letters, digits and underscores.
struct ReadCase {
  const char* label;
  std::string text;
  // Order and repeats count here. Names are expected in the reader's own spelling whatever case
  // the text used, so "cn=a" is listed as CN; values are expected with blanks trimmed and escapes
  // resolved.
  std::vector<std::pair<std::string, std::string>> attributes;  // name, value, as written
};

class SubjectReading : public testing::TestWithParam<ReadCase> {};

TEST_P(SubjectReading, TakesAttributesInTheOrderWritten) {
  const auto& c = GetParam();
  const auto subject = Subject::parse(c.text);
  // Stops the test before the dereferences below, which need a value. The error text is evaluated
  // only when the assertion fails, which is just when there is an error to read.
  ASSERT_TRUE(subject.has_value()) << subject.error().text;
  // Copying into plain pairs lets one comparison cover names, values, order and count, and lets a
  // failure print both lists.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : subject->attributes()) got.emplace_back(a.name, a.value);
  EXPECT_EQ(got, c.attributes);
}

// Rows that look alike differ in one rule. In the raw string O=a\\,CN=b the two backslashes make
// one literal backslash, so the comma after them still separates; in O=Example\, Ltd it belongs to
// the value. Only the first "=" splits name from value, so CN=a=b reads as "a=b". Blanks around a
// part are dropped unless escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, SubjectReading,
    testing::Values(
        ReadCase{"common",
                 "CN=gw-0042,O=Example Ltd,C=DE",
                 {{"CN", "gw-0042"}, {"O", "Example Ltd"}, {"C", "DE"}}},
        ReadCase{"escaped_comma", R"(O=Example\, Ltd)", {{"O", "Example, Ltd"}}},
        ReadCase{"escaped_backslash_then_comma", R"(O=a\\,CN=b)", {{"O", "a\\"}, {"CN", "b"}}},
        ReadCase{
            "blanks_around_parts", " CN = gw 1 , OU=Line 3", {{"CN", "gw 1"}, {"OU", "Line 3"}}},
        ReadCase{"escaped_blank_kept", R"(CN=\ gw\ )", {{"CN", " gw "}}},
        ReadCase{"escaped_plus", R"(serialNumber=a\+1)", {{"serialNumber", "a+1"}}},
        ReadCase{"names_without_case",
                 "cn=a,SERIALNUMBER=1,st=x,l=y",
                 {{"CN", "a"}, {"serialNumber", "1"}, {"ST", "x"}, {"L", "y"}}},
        ReadCase{"equals_in_value", "CN=a=b", {{"CN", "a=b"}}},
        ReadCase{"repeated_attribute", "OU=a,OU=b", {{"OU", "a"}, {"OU", "b"}}},
        // 64 characters of two bytes each: within CN's 64.
        ReadCase{"utf8_counts_characters",
                 "CN=" + repeat("\xc3\xbc", 64),
                 {{"CN", repeat("\xc3\xbc", 64)}}},
        // Neighbours of the refused format characters and separators, and visible blanks, read:
        // U+00A0 no-break space, U+00AC not sign, U+2027 hyphenation point, U+202F narrow no-break
        // space, U+FEFE, U+E0080.
        ReadCase{"neighbours_of_refused_characters",
                 "CN=\xc2\xa0\xc2\xac\xe2\x80\xa7\xe2\x80\xaf\xef\xbb\xbe\xf3\xa0\x82\x80",
                 {{"CN", "\xc2\xa0\xc2\xac\xe2\x80\xa7\xe2\x80\xaf\xef\xbb\xbe\xf3\xa0\x82\x80"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// One refused text and the complete message expected for it, including the quoted input.
struct RefusalCase {
  const char* label;
  std::string text;
  std::string error;
};

class SubjectRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(SubjectRefusal, NamesThePartItCouldNotRead) {
  const auto& c = GetParam();
  const auto subject = Subject::parse(c.text);
  // Reading error() below needs a result without a value, so an accepted text must end the test
  // here.
  ASSERT_FALSE(subject.has_value()) << c.text;
  // Compares the whole message, so a change to wording, quoting or the list of known attributes
  // has to be made in the table as well.
  EXPECT_EQ(subject.error().text, c.error);
}

// Messages about control, format and separator characters quote the whole subject, even when the
// character sits in a later part, and come before escape errors: a backslash followed by \x01 is
// reported as a control character. Other refusals quote the part, or give its number, counted from
// 1, when it is empty: "CN=a,,O=b" fails at part 2. Literals such as "\xe2\x80\xae" "2400" are
// split because a hex escape takes every hex digit after it, and joining them would change the
// bytes. The row with 65 letters pairs with the accepted one of 64 characters to fix CN's limit
// from both sides.
INSTANTIATE_TEST_SUITE_P(
    Table, SubjectRefusal,
    testing::Values(
        RefusalCase{"empty", "", "subject is empty"},
        RefusalCase{"blanks", "   ", "subject is empty"},
        RefusalCase{"empty_part", "CN=a,,O=b", "subject part 2 is empty"},
        RefusalCase{"trailing_comma", "CN=a,", "subject part 2 is empty"},
        RefusalCase{"no_equals", "CN=a,Example Ltd",
                    R"(subject part "Example Ltd" is not attribute=value)"},
        RefusalCase{"no_name", "=a", R"(subject part "=a" is not attribute=value)"},
        RefusalCase{"escaped_equals", R"(CN\=a)",
                    R"(subject part "CN\=a": "\=" is not an escape (only \, \+ \\ and \ before a blank are))"},
        // Taken elsewhere as a hex escape ("A"), or dropped ("ab"): another name than meant.
        RefusalCase{"hex_escape", R"(CN=a\41b)",
                    R"(subject part "CN=a\41b": "\4" is not an escape (only \, \+ \\ and \ before a blank are))"},
        RefusalCase{"escaped_letter", R"(CN=a\b)",
                    R"(subject part "CN=a\b": "\b" is not an escape (only \, \+ \\ and \ before a blank are))"},
        RefusalCase{"escaped_multibyte", "CN=a\\\xc3\xbc",
                    "subject part \"CN=a\\\xc3\xbc\": \"\\\xc3\xbc\" is not an escape (only \\, \\+ "
                    "\\\\ and \\ before a blank are)"},
        RefusalCase{"plus_joins_attributes", "CN=a+O=b",
                    R"(subject part "CN=a+O=b": an unescaped "+" would join attributes into one part, which csr does not do (write \+ for a plus sign in a value))"},
        RefusalCase{"line_break", "CN=a\nb,O=c",
                    R"(subject "CN=a\nb,O=c" holds the control character \n)"},
        RefusalCase{"tab", "CN=a\tb", R"(subject "CN=a\tb" holds the control character \t)"},
        RefusalCase{"escaped_control", "CN=a\\\x01", R"(subject "CN=a\\x01" holds the control character \x01)"},
        RefusalCase{"delete", "CN=a\x7f", R"(subject "CN=a\x7f" holds the control character \x7f)"},
        RefusalCase{"c1_control", "CN=a\xc2\x85", R"(subject "CN=a\u0085" holds the control character \u0085)"},
        // Characters that change how the subject reads without showing themselves: the first and
        // last of their ranges, in UTF-8 of two, three and four bytes.
        RefusalCase{"right_to_left_override", "CN=gw-\xe2\x80\xae" "2400",
                    R"(subject "CN=gw-\u202e2400" holds the format character \u202e)"},
        RefusalCase{"zero_width_space", "O=Exa\xe2\x80\x8bmple",
                    R"(subject "O=Exa\u200bmple" holds the format character \u200b)"},
        RefusalCase{"right_to_left_mark", "CN=a\xe2\x80\x8f",
                    R"(subject "CN=a\u200f" holds the format character \u200f)"},
        RefusalCase{"soft_hyphen", "CN=a\xc2\xad",
                    R"(subject "CN=a\u00ad" holds the format character \u00ad)"},
        RefusalCase{"byte_order_mark", "\xef\xbb\xbf" "CN=a",
                    R"(subject "\ufeffCN=a" holds the format character \ufeff)"},
        RefusalCase{"escaped_isolate", "CN=a\\\xe2\x81\xa6",
                    R"(subject "CN=a\\u2066" holds the format character \u2066)"},
        RefusalCase{"language_tag", "CN=a\xf3\xa0\x80\x81",
                    R"(subject "CN=a\U000e0001" holds the format character \U000e0001)"},
        RefusalCase{"cancel_tag", "CN=a\xf3\xa0\x81\xbf",
                    R"(subject "CN=a\U000e007f" holds the format character \U000e007f)"},
        RefusalCase{"line_separator", "CN=a\xe2\x80\xa8" "b",
                    R"(subject "CN=a\u2028b" holds the line separator \u2028)"},
        RefusalCase{"paragraph_separator", "CN=a,O=\xe2\x80\xa9",
                    R"(subject "CN=a,O=\u2029" holds the paragraph separator \u2029)"},
        // Every such character in the text is shown as an escape, not only the first.
        RefusalCase{"several", "CN=\xe2\x80\xae\n\xe2\x80\x8b",
                    R"(subject "CN=\u202e\n\u200b" holds the format character \u202e)"},
        RefusalCase{
            "unknown", "CN=a,E=x@example.com",
            R"(subject part "E=x@example.com": unknown attribute "E" (known: CN, O, OU, C, L, ST, serialNumber))"},
        RefusalCase{"empty_value", "CN=a,O= ", R"(subject part "O= " has an empty value)"},
        RefusalCase{"dangling_backslash", "CN=a\\",
                    R"(subject part "CN=a\" ends in a backslash that escapes nothing)"},
        RefusalCase{"not_utf8", "CN=\xff", "subject part \"CN=\xff\": the value is not UTF-8"},
        RefusalCase{"overlong_utf8", "CN=\xc0\xaf",
                    "subject part \"CN=\xc0\xaf\": the value is not UTF-8"},
        RefusalCase{"surrogate_utf8", "CN=\xed\xa0\x80",
                    "subject part \"CN=\xed\xa0\x80\": the value is not UTF-8"},
        RefusalCase{"cut_utf8", "CN=a\xe2\x80",
                    "subject part \"CN=a\xe2\x80\": the value is not UTF-8"},
        RefusalCase{"beyond_unicode", "CN=\xf4\x90\x80\x80",
                    "subject part \"CN=\xf4\x90\x80\x80\": the value is not UTF-8"},
        RefusalCase{"country_lower", "C=de",
                    R"(subject part "C=de": C must be two capital letters (ISO 3166))"},
        RefusalCase{"country_long", "C=DEU",
                    R"(subject part "C=DEU": C must be two capital letters (ISO 3166))"},
        RefusalCase{
            "cn_too_long", "CN=" + std::string(65, 'a'),
            "subject part \"CN=" + std::string(65, 'a') + "\": CN is longer than 64 characters"},
        RefusalCase{
            "serial_not_printable", "serialNumber=a_b",
            R"(subject part "serialNumber=a_b": serialNumber must be printable characters (letters, digits, blank and '()+,-./:=?))"}),
    [](const auto& info) { return std::string(info.param.label); });

// Pins the exact encoding, so a change in order, string type or length shows. The outer length
// 0x35 is 53 bytes: 13 for C, 22 for O and 18 for CN, each in a set of its own. C has tag 13, the
// other two 0c. The expected hex is split across literals in the middle of a byte, so a single
// literal can't be decoded alone.
TEST(SubjectDer, IsTheNameInReverseOrderOfTheText) {
  const auto subject = Subject::parse("CN=gw-0042,O=Example Ltd,C=DE");
  ASSERT_TRUE(subject.has_value());
  // The Name of `openssl req -subj "/C=DE/O=Example Ltd/CN=gw-0042"`: C and the PrintableString
  // first, then O and CN as UTF8String.
  EXPECT_EQ(to_hex(subject->to_der()),
            "3035310b3009060355040613024445311430120603550"
            "40a0c0b4578616d706c65204c7464"
            "3110300e06035504030c0767772d30303432");
}

}  // namespace
}  // namespace keys
