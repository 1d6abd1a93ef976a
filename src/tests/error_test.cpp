/*
 * Checks the Error type: how a message and its causes are printed, as a report over several lines
 * or as one line for the trace, and which kind an error carries. A fake layer error supplies fixed
 * texts, so the expected output can be written out in full. Other tests build errors from errno
 * values, error codes and explicit chains.
 */
#include "tarnwick/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwick {
namespace {

// A stand-in for a layer error: fixed message and cause texts.
struct FakeLayerError {
  std::string text;
  std::vector<std::string> chain;
  std::string message() const { return text; }
  std::vector<std::string> causes() const { return chain; }
};
// Error::from finds this function through its argument's namespace, so it must stay in the same
// namespace as the type.
error_kind::Kind kind_of(const FakeLayerError&) { return error_kind::Kind::BusError; }

struct ReportCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* label;
  std::string message;
  std::vector<std::string> causes;
  std::string report;
};

class ErrorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, ListsTheChainOfCauses) {
  const auto& c = GetParam();
  const Error e = Error::from(FakeLayerError{c.message, c.causes});
  EXPECT_EQ(e.report(), c.report);
  EXPECT_EQ(e.message(), c.message);
  EXPECT_EQ(e.causes(), c.causes);
}

// A single cause is printed without a number; two or more are numbered from 0. Further lines of a
// cause line up with its first: four blanks in when unnumbered, seven when numbered, since "    0:
// " is seven characters wide.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReport,
    testing::Values(
        ReportCase{"no_cause", "missing ecc device path", {}, "missing ecc device path"},
        ReportCase{"one_cause",
                   "ecc608 error",
                   {"invalid ecc address"},
                   "ecc608 error\n\nCaused by:\n    invalid ecc address"},
        ReportCase{"one_multiline_cause",
                   "top",
                   {"first line\nsecond line"},
                   "top\n\nCaused by:\n    first line\n    second line"},
        ReportCase{"numbered_causes",
                   "ecc608 error",
                   {"io error", "No such file or directory"},
                   "ecc608 error\n\nCaused by:\n    0: io error\n    1: No such file or directory"},
        ReportCase{"numbered_multiline",
                   "top",
                   {"a\nb", "c"},
                   "top\n\nCaused by:\n    0: a\n       b\n    1: c"},
        ReportCase{"own_message_multiline_untouched", "x\ny", {}, "x\ny"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Error, IndexesAreRightAlignedInFiveColumns) {
  std::vector<std::string> causes;
  // Eleven causes are the fewest that reach a two-digit index. 9 gets four blanks before it and 10
  // gets three, so the colons line up.
  for (int i = 0; i < 11; ++i) causes.push_back("c" + std::to_string(i));
  const std::string report = Error::chain(Error::Kind::Internal, "top", causes).report();
  EXPECT_NE(report.find("\n    9: c9\n   10: c10"), std::string::npos) << report;
}

TEST(Error, OperatingSystemErrorsCarryOnlyTheirText) {
  EXPECT_EQ(Error::from_errno(ENOENT, Error::Kind::Internal).report(), "No such file or directory");
  EXPECT_EQ(Error::from(std::error_code(EACCES, std::system_category()), Error::Kind::Internal)
                .message(),
            "Permission denied");
}

// The kind is the layer's, or given where the program raises the error; context added around a
// cause keeps the cause's kind unless it says otherwise.
TEST(Error, CarriesTheKindFromWhereItArose) {
  const Error layer = Error::from(FakeLayerError{"bus", {"inner"}});
  EXPECT_EQ(layer.kind(), Error::Kind::BusError);
  // The layer gave its cause only as text, so the cause takes the layer's kind.
  EXPECT_EQ(layer.cause()->kind(), Error::Kind::BusError);
  EXPECT_EQ(Error("while reading", layer).kind(), Error::Kind::BusError);
  EXPECT_EQ(Error(Error::Kind::Usage, "--key is not a key string", layer).kind(),
            Error::Kind::Usage);
  // The kind passed in is a fallback. EACCES gives Permission and ENOENT gives NoDevice instead of
  // it, while EIO keeps the BadKeyFile it was given.
  EXPECT_EQ(Error::from_errno(EACCES, Error::Kind::BadKeyFile).kind(), Error::Kind::Permission);
  EXPECT_EQ(Error::from_errno(EIO, Error::Kind::BadKeyFile).kind(), Error::Kind::BadKeyFile);
  EXPECT_EQ(Error::from(std::error_code(ENOENT, std::system_category()), Error::Kind::Usage).kind(),
            Error::Kind::NoDevice);
}

TEST(ErrorOneLine, JoinsMessageAndCausesForTheTrace) {
  EXPECT_EQ(Error::chain(Error::Kind::NoDevice, "ecc608 error", {"io error", "No such file or directory"})
                .one_line(),
            "ecc608 error: io error: No such file or directory");
  EXPECT_EQ(Error(Error::Kind::Usage, "invalid ecc address").one_line(), "invalid ecc address");
}

}  // namespace
}  // namespace tarnwick
