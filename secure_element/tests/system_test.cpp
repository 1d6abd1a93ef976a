// The real system calls, exercised on a pseudo-terminal (no serial port or i2c adapter exists
// here).

#include "secure_element/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secure_element/transport.hpp"

namespace secure_element {
namespace {

using Bytes = std::vector<std::uint8_t>;

class PseudoTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    path_ = ::ptsname(master_);
    auto fd = system_->open(path_, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    port_ = OsFile(system_, *fd);
    ASSERT_TRUE(system_->configure_serial(port_.fd(), 230400).has_value());
  }
  void TearDown() override {
    port_.reset();
    if (master_ >= 0) ::close(master_);
  }

  // At most n bytes from the other end, waiting at most `limit` for each read.
  Bytes read_master_within(std::size_t n, std::chrono::milliseconds limit) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
      const ssize_t r = ::read(master_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  Bytes read_master(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(master_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  std::shared_ptr<System> system_ = linux_system();
  int master_ = -1;
  std::string path_;
  OsFile port_;
};

TEST_F(PseudoTerminal, ConfiguringAPortThatIsAlreadyRawSucceeds) {
  // A pty cannot take 7 data bits; once everything else is already in place the only refused change
  // is the character size, which must not make the port unusable.
  auto again = system_->configure_serial(port_.fd(), 230400);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST_F(PseudoTerminal, ReadWithNothingToReadTimesOutInsteadOfBlocking) {
  std::uint8_t byte = 0;
  auto r = system_->read(port_.fd(), std::span(&byte, 1), std::chrono::milliseconds(50));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::timed_out));
}

TEST_F(PseudoTerminal, BytesPassUnchangedBothWays) {
  const Bytes sent{0xFF, 0xFD, 0x7F, 0x7D, 0x00, 0x0A, 0x0D, 0x03, 0x11, 0x13};
  ASSERT_EQ(system_->write(port_.fd(), sent).value(), sent.size());
  EXPECT_EQ(read_master(sent.size()), sent)
      << "raw mode: no translation, no flow-control characters eaten";

  ASSERT_EQ(::write(master_, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  Bytes got;
  std::uint8_t buf[16];
  while (got.size() < sent.size()) {
    auto r = system_->read(port_.fd(), buf, std::chrono::milliseconds(500));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    got.insert(got.end(), buf, buf + *r);
  }
  EXPECT_EQ(got, sent);
}

TEST_F(PseudoTerminal, DiscardDropsReceivedBytesAndBaudChangesAreAccepted) {
  const Bytes junk{1, 2, 3};
  ASSERT_EQ(::write(master_, junk.data(), junk.size()), 3);
  // Wait (bounded) until the line discipline holds the bytes: a loaded machine moves them late.
  int pending = 0;
  for (int i = 0; i < 5000 && pending < 3; ++i) {
    if (::ioctl(port_.fd(), FIONREAD, &pending) != 0) break;
    if (pending < 3) ::usleep(1000);
  }
  ASSERT_EQ(pending, 3);
  ASSERT_TRUE(system_->discard_input(port_.fd()).has_value());
  std::uint8_t byte = 0;
  EXPECT_FALSE(
      system_->read(port_.fd(), std::span(&byte, 1), std::chrono::milliseconds(50)).has_value());
  EXPECT_TRUE(system_->set_baud(port_.fd(), 115200).has_value());
  EXPECT_TRUE(system_->set_baud(port_.fd(), 230400).has_value());
  EXPECT_FALSE(system_->set_baud(port_.fd(), 12345).has_value());
}

// The other end takes in at most about 4 KiB; the rest of what the host wrote stays in the pty
// until it reads, as a wake byte does that the chip's side has not read yet. Neither a drain nor
// a clear of received bytes may lose any of it.
TEST_F(PseudoTerminal, WrittenBytesTheOtherEndHasNotTakenInSurviveDrainAndDiscard) {
  Bytes sent(8000, 0xFF);
  sent.back() = 0x00;
  ASSERT_EQ(system_->write(port_.fd(), sent).value(), sent.size());
  ASSERT_TRUE(system_->drain_output(port_.fd()).has_value());
  ASSERT_TRUE(system_->discard_input(port_.fd()).has_value());
  EXPECT_EQ(read_master_within(sent.size(), std::chrono::milliseconds(2000)), sent);
}

TEST_F(PseudoTerminal, ClosedOtherEndIsAnErrorNotEndlessZeroReads) {
  ::close(master_);
  master_ = -1;
  std::uint8_t byte = 0;
  EXPECT_FALSE(
      system_->read(port_.fd(), std::span(&byte, 1), std::chrono::milliseconds(50)).has_value());
}

TEST(RealOpen, MissingDevicesReportTheOsError) {
  auto i2c = TransportProtocol::from_path("/dev/i2c-does-not-exist", 0x60);
  ASSERT_FALSE(i2c.has_value());
  EXPECT_EQ(i2c.error().kind(), Error::Kind::IoError);
  EXPECT_TRUE(i2c.error().io_error() == std::errc::no_such_file_or_directory);
  EXPECT_EQ(i2c.error().causes(), std::vector<std::string>{std::strerror(ENOENT)});

  auto tty = TransportProtocol::from_path("/dev/tty-does-not-exist", 0x60);
  ASSERT_FALSE(tty.has_value());
  EXPECT_EQ(tty.error().kind(), Error::Kind::SerialPort);
  EXPECT_EQ(tty.error().causes(), std::vector<std::string>{std::strerror(ENOENT)});
}

}  // namespace
}  // namespace secure_element
