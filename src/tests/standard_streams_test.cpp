#include "tarnwick/standard_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

namespace tarnwick {
namespace {

// A descriptor made for one case, and the check's verdict on it.
struct OutputCase {
  const char* label;
  std::function<int(std::vector<int>& to_close)> open;  // the descriptor to check
  bool closed_at_start;
  std::string error;  // empty: usable
};

class OutputCheck : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputCheck, RefusesWhatCannotTakeTheResultWithoutWriting) {
  const auto& c = GetParam();
  std::vector<int> to_close;
  const int fd = c.open(to_close);
  ASSERT_GE(fd, 0);
  const auto checked = check_output(fd, c.closed_at_start);
  for (const int f : to_close) ::close(f);
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error().report();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().report(),
              "standard output cannot take the result, so nothing was changed\n\nCaused by:\n    " +
                  c.error);
    EXPECT_EQ(checked.error().kind(), Error::Kind::Usage);
  }
}

int dev_null(int flags, std::vector<int>& to_close) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  to_close.push_back(fd);
  return fd;
}

// The writing end of a pipe, with its reading end closed when `reader` is false.
int pipe_end(bool reader, std::vector<int>& to_close) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  if (reader) {
    to_close.push_back(ends[0]);
  } else {
    ::close(ends[0]);
  }
  to_close.push_back(ends[1]);
  return ends[1];
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputCheck,
    testing::Values(
        OutputCase{"writable", [](auto& c) { return dev_null(O_WRONLY, c); }, false, ""},
        OutputCase{"pipe_with_reader", [](auto& c) { return pipe_end(true, c); }, false, ""},
        // Held on /dev/null since: writable, but the caller closed it.
        OutputCase{"closed_at_start", [](auto& c) { return dev_null(O_RDWR, c); }, true,
                   "it was closed when tarnwick started"},
        OutputCase{"read_only", [](auto& c) { return dev_null(O_RDONLY, c); }, false,
                   "it is open for reading only"},
        OutputCase{"pipe_without_reader", [](auto& c) { return pipe_end(false, c); }, false,
                   "nothing reads it any more (the other end of its pipe or socket is closed)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(StandardOutputCheck, FollowsWhatWasFoundAtStart) {
  // Descriptor 1 of the test itself takes output; only the record of the start differs.
  ASSERT_TRUE(check_output(STDOUT_FILENO, false));
  EXPECT_TRUE(check_standard_output());
  const ScopedClosedStreams closed({.output = true});
  EXPECT_FALSE(check_standard_output());
}

}  // namespace
}  // namespace tarnwick
