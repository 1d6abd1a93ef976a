/*
 * Pins the texts, cause chains and kinds that the key layer's error values give to callers. One
 * table compares error values with their fixed headline and the list of causes beneath it, a
 * second checks how kind_of sorts such errors into coarser kinds, and a last test reads the inner
 * values back through the accessors. The errors come from the Error factories, some wrapped around
 * a driver error from secure_element, so a change of wording or classification on either side
 * shows up here.
 */
#include "keys/error.hpp"

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secure_element/error.hpp"

namespace keys {
namespace {

struct ErrorCase {
  // Becomes part of the test name, so it must be unique in the table and hold just letters, digits
  // and underscores.
  const char* label;
  Error error;
  std::string message;
  // Runs from the nearest cause to the root one; empty when the headline stands alone.
  std::vector<std::string> causes;
};

class ErrorText : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorText, ShowsItsFixedTextAndItsChainOfCauses) {
  EXPECT_EQ(GetParam().error.message(), GetParam().message);
  EXPECT_EQ(GetParam().error.causes(), GetParam().causes);
}

// A signature error with a reason lists it twice: once behind the prefix "signature error: " and
// once bare, as its own link. The driver row goes one link deeper and ends in the text of the
// error code, taken from message() because that wording depends on the standard library.
// type_byte_high expects 255, so the byte must be printed unsigned and in decimal; 0x23 likewise
// reads 35.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, ErrorText,
    testing::Values(
        ErrorCase{"type_byte", Error::decode(DecodeError::type(0x23)), "decode error",
                  {"unrecognized type value 35"}},
        ErrorCase{"type_byte_high", Error::decode(DecodeError::type(0xFF)), "decode error",
                  {"unrecognized type value 255"}},
        ErrorCase{"missing_type", Error::decode(DecodeError::missing_type()), "decode error",
                  {"missing type byte"}},
        ErrorCase{"not_compact", Error::decode(DecodeError::not_compact()), "decode error",
                  {"not a compact key"}},
        ErrorCase{"type_string", Error::decode(DecodeError::type_string("rsa")), "decode error",
                  {"unrecognized type string rsa"}},
        ErrorCase{"b58", Error::decode(DecodeError::b58(Cause{"invalid checksum", {}})),
                  "decode error", {"b58 decode error", "invalid checksum"}},
        ErrorCase{"ecc_compact", Error::ecc_compact(), "elliptic_curve error", {}},
        ErrorCase{"signature_without_reason", Error::signature(), "signature error",
                  {"signature error"}},
        ErrorCase{"signature_with_reason",
                  Error::signature(SignatureError::with_reason(reason_keypair_length)),
                  "signature error",
                  {"signature error: Keypair must be 64 bytes in length",
                   "Keypair must be 64 bytes in length"}},
        ErrorCase{"signature_driver_reason",
                  Error::signature(SignatureError(Cause::of(secure_element::Error::io(
                      std::make_error_code(std::errc::no_such_device))))),
                  "signature error",
                  {"signature error: io error", "io error",
                   std::make_error_code(std::errc::no_such_device).message()}},
        ErrorCase{"invalid_curve", Error::invalid_curve(), "invalid curve error", {}},
        ErrorCase{"invalid_network", Error::invalid_network(), "invalid network", {}},
        ErrorCase{"io_hides_its_code", Error::io(std::make_error_code(std::errc::io_error)),
                  "io error", {}},
        ErrorCase{"ecc608_timeout", Error::ecc608_from(secure_element::Error::timeout()),
                  "ecc608 error", {"timeout/retry error"}},
        ErrorCase{"ecc608_address", Error::ecc608_from(secure_element::Error::invalid_address()),
                  "ecc608 error", {"invalid ecc address"}}),
    [](const auto& info) { return std::string(info.param.label); });

// One row per alternative of the key layer's error, and per source of a signing failure: a chip
// that refuses or stays silent while signing keeps the driver's kind.
TEST(ErrorKind, EachKeyErrorHasItsKind) {
  using K = error_kind::Kind;
  namespace se = secure_element;
  // The kind of a signature error depends on what it wraps: without a reason, or with the
  // verification reason, it is BadSignature, but with a driver timeout inside it is NoAnswer. The
  // last row expects the kind that was put into its Cause, whatever the text says.
  const std::pair<Error, K> cases[] = {
      {Error::decode(DecodeError::type(0x23)), K::BadKeyFile},
      {Error::decode(DecodeError::b58(Cause{"invalid checksum", {}})), K::BadKeyFile},
      {Error::ecc_compact(), K::BadKeyFile},
      {Error::signature(), K::BadSignature},
      {Error::signature(SignatureError::with_reason(reason_verification)), K::BadSignature},
      {Error::signature(SignatureError(Cause::of(se::Error::ecc(se::EccError::Kind::ExecError)))),
       K::ChipRefused},
      {Error::signature(SignatureError(Cause::of(se::Error::timeout()))), K::NoAnswer},
      {Error::invalid_curve(), K::BadKeyFile},
      {Error::invalid_network(), K::BadKeyFile},
      {Error::io(std::make_error_code(std::errc::io_error)), K::Internal},
      {Error::ecc608_from(se::Error::timeout()), K::NoAnswer},
      {Error::ecc608_from(se::Error::busy("/dev/i2c-1")), K::DeviceBusy},
      {Error::ecc608_from(se::Error::io_from_errno(EACCES)), K::Permission},
      {Error::ecc608(Cause{"shared secret of 31 bytes, expected 32", {}, K::NoAnswer}),
       K::NoAnswer},
  };
  // Collects the kinds the rows touch, so that the check after the loop fails when a removed row
  // leaves a kind without one.
  std::set<Error::Kind> covered;
  for (const auto& [error, kind] : cases) {
    EXPECT_EQ(kind_of(error), kind) << error.message() << " " << testing::PrintToString(error.causes());
    covered.insert(error.kind());
  }
  // The count is of distinct kinds, not of rows, and is written by hand: a new Error::Kind needs a
  // row above and a higher number here.
  EXPECT_EQ(covered.size(), 7u) << "a row for every Error::Kind";
}

TEST(Error, ReportsItsKindAndKeepsItsInnerValue) {
  const Error decode = Error::decode(DecodeError::type(0x20));
  EXPECT_EQ(decode.kind(), Error::Kind::Decode);
  // Stops the test on null, because the next lines dereference the pointer.
  ASSERT_NE(decode.decode_error(), nullptr);
  EXPECT_EQ(decode.decode_error()->kind(), DecodeError::Kind::Type);
  EXPECT_EQ(decode.decode_error()->type_value(), 0x20);
  // The accessor for another kind answers null, so callers can probe an error without checking its
  // kind first.
  EXPECT_EQ(decode.signature_error(), nullptr);

  const auto code = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(Error::io(code).kind(), Error::Kind::Io);
  // The code stays readable through the accessor although message() and causes() leave it out.
  EXPECT_EQ(Error::io(code).io_error(), code);

  const Error chip = Error::ecc608_from(secure_element::Error::timeout());
  EXPECT_EQ(chip.kind(), Error::Kind::Ecc608);
  ASSERT_NE(chip.ecc608_cause(), nullptr);
  EXPECT_EQ(chip.ecc608_cause()->message, "timeout/retry error");
}

}  // namespace
}  // namespace keys
