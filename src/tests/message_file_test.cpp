/*
 * Checks reading a message as bytes, from a named file or from standard input when the path is
 * "-". A fixture writes files of a chosen size with a predictable pattern into a temporary
 * directory. Sizes at the limit and one byte above it pin the boundary for files, and the larger
 * one is tried on standard input too. Refusals are compared by their whole report, including the
 * cause.
 */
#include "tarnwick/cmd/message_file.hpp"

#include "tarnwick/standard_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class MessageFile : public testing::Test {
 protected:
  // Byte i holds i * 7 cut to eight bits, so three bytes read 0, 7, 14. The stream is closed on
  // return, which flushes the data before the caller reads the path.
  std::string write(const std::string& name, std::size_t size) {
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return path;
  }

  test_support::TempDir tmp_{"tarnwick-message"};
  // Must stay below tmp_: members are initialized in declaration order, and this one reads tmp_.
  const fs::path dir_ = tmp_.path();
};

TEST_F(MessageFile, ReadsAWholeFileUpToTheLimit) {
  EXPECT_EQ(read_message_file(write("empty", 0)).value(), std::vector<std::uint8_t>{});
  const auto three = read_message_file(write("three", 3));
  EXPECT_EQ(three.value(), (std::vector<std::uint8_t>{0, 7, 14}));
  EXPECT_EQ(read_message_file(write("limit", max_message_size)).value().size(), max_message_size);
}

TEST_F(MessageFile, RefusesWhatIsMissingNotAFileOrTooLarge) {
  const std::string missing = (dir_ / "missing").string();
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = write("large", max_message_size + 1);
  for (const auto& [path, report] : std::vector<std::pair<std::string, std::string>>{
           {missing, "cannot read message file \"" + missing +
                         "\"\n\nCaused by:\n    No such file or directory"},
           {dir_.string(),
            "message file \"" + dir_.string() + "\" is a directory, not a regular file"},
           // Refused without waiting for a writer.
           {fifo, "message file \"" + fifo + "\" is a FIFO, not a regular file"},
           {large, "message file \"" + large + "\" is larger than 16 MiB (16777216 bytes)"}}) {
    const auto read = read_message_file(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().report(), report);
  }
}

// Standard input replaced by a file for the length of one read.
std::optional<Result<std::vector<std::uint8_t>>> read_stdin_from(const std::string& path) {
  // Keeps the real standard input so it can be put back after the read. An empty optional means
  // the redirection itself failed, as distinct from an error returned by the reader.
  const int saved = ::dup(STDIN_FILENO);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (saved < 0 || fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) return std::nullopt;
  ::close(fd);
  auto read = read_message_file("-");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return read;
}

TEST_F(MessageFile, DashIsStandardInputWithTheSameLimit) {
  const auto small = read_stdin_from(write("small", 5));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->value(), (std::vector<std::uint8_t>{0, 7, 14, 21, 28}));
  const auto large = read_stdin_from(write("large", max_message_size + 1));
  ASSERT_TRUE(large.has_value());
  ASSERT_FALSE(large->has_value());
  EXPECT_EQ(large->error().report(),
            "the message on standard input is larger than 16 MiB (16777216 bytes)");
}

// Held on /dev/null, a standard input closed at start would read as an empty message.
TEST_F(MessageFile, DashIsRefusedWhenStandardInputWasClosedAtStart) {
  // Stays in scope to the end of the test, so it covers the read below. Descriptor 0 then leads to
  // a file with five readable bytes, which shows that the refusal doesn't depend on what the
  // descriptor would deliver.
  const ScopedClosedStreams closed({.input = true});
  const auto read = read_stdin_from(write("given", 5));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error().report(),
            "cannot read the message from standard input\n\nCaused by:\n    standard input was "
            "closed when tarnwick started");
  EXPECT_EQ(read->error().kind(), Error::Kind::Usage);
}

}  // namespace
}  // namespace tarnwick
