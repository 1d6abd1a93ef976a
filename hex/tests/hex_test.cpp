/*
 * Checks the encoders and the decoder against literal tables, then runs every byte value through
 * both. The tables fix the exact text and error positions, which a round trip alone would not
 * show.
 */
#include "hex/hex.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace hex {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Encode, WritesTwoLowercaseDigitsPerByte) {
  struct Case {
    Bytes bytes;
    std::string plain;
    std::string spaced;
  };
  // The empty row guards the separator form, which must return early for no bytes; the single byte
  // shows that no separator trails.
  const Case cases[] = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0x09, 0x0a, 0x0f, 0x10}, "090a0f10", "09 0a 0f 10"},
      {{0x9f, 0xa0, 0xff}, "9fa0ff", "9f a0 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encode(c.bytes), c.plain);
    EXPECT_EQ(encode(c.bytes, ' '), c.spaced);
  }
  EXPECT_EQ(encode(Bytes{0x01, 0x02}, ':'), "01:02");
}

TEST(Decode, TakesDigitsOfEitherCaseTwoPerByte) {
  // A row sets either bytes or error. An empty {} for bytes means that decoding must fail, whereas
  // Bytes{} in the first row means success with no bytes.
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
    std::optional<DecodeError> error;
  };
  using enum DecodeError::Reason;
  const Case cases[] = {
      {"", Bytes{}, {}},
      {"00aBfF7e", Bytes{0x00, 0xab, 0xff, 0x7e}, {}},
      {"09AFaf", Bytes{0x09, 0xaf, 0xaf}, {}},
      // Every character next to a digit range, at the first and at a later place.
      {"/0", {}, DecodeError{NotADigit, 0}},
      {"0:", {}, DecodeError{NotADigit, 1}},
      {"@0", {}, DecodeError{NotADigit, 0}},
      {"0G", {}, DecodeError{NotADigit, 1}},
      {"`0", {}, DecodeError{NotADigit, 0}},
      {"0g", {}, DecodeError{NotADigit, 1}},
      {"0x12", {}, DecodeError{NotADigit, 1}},
      {"12 34", {}, DecodeError{NotADigit, 2}},
      {std::string("12\0"
                   "4",
                   4),
       {},
       DecodeError{NotADigit, 2}},
      {"1\xc3\xa9", {}, DecodeError{NotADigit, 1}},
      {"abc", {}, DecodeError{OddLength, 3}},
      {"a", {}, DecodeError{OddLength, 1}},
      // A wrong character is reported before an odd length, wherever it is.
      {"12g", {}, DecodeError{NotADigit, 2}},
  };
  for (const auto& c : cases) {
    // The quotes make blanks and an empty text visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    const auto decoded = decode(c.text);
    if (c.bytes) {
      // ASSERT leaves the test here on failure, because reading the value of a result that holds
      // an error is undefined.
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, *c.bytes);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), *c.error);
    }
  }
}

TEST(Decode, ReadsBackEveryByteEncoded) {
  // Parentheses make 256 elements; braces would be read as a list holding one element.
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decode(encode(all)).value(), all);
}

}  // namespace
}  // namespace hex
