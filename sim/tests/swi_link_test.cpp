/*
 * Checks the single-wire link from the symbols up to a real terminal. The first tests feed symbols
 * straight into the wire and move the clock by hand, so busy times and wake rules are exact. Later
 * ones put the same wire behind a pseudo-terminal served by a thread and talk to it with system
 * calls in real time. In both, each symbol written comes back as an echo, and a chip reply follows
 * the echo of the transmit flag that asked for it. The last test sets the terminal's data bits
 * from a supervised process.
 */
#include "ecc608_sim/swi_link.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ecc608_sim/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "chip_fixture.hpp"

namespace ecc608_sim::testing {
namespace {

// --- The wire alone, on a hand-driven clock ------------------------------------------------------

using SwiWireTest = ChipFixture;

TEST_F(SwiWireTest, EchoesEverythingAndAnswersTheTransmitFlag) {
  auto chip = make();
  SwiWire wire(*chip);
  EXPECT_EQ(wire.feed(Bytes{0x00}), Bytes{0x00});
  advance(std::chrono::microseconds(1500));
  // A host may send its symbols with the top bit set or clear. Both forms must decode alike and be
  // echoed unchanged, while the chip answers with 7F and 7D either way.
  for (auto [one, zero] : {std::pair{0xFF, 0xFD}, std::pair{0x7F, 0x7D}}) {
    Bytes cmd = host_symbols(Bytes{0x77}, one, zero);
    const Bytes packet = command_packet(0x30, 0, 0);
    const Bytes body = host_symbols(packet, one, zero);
    cmd.insert(cmd.end(), body.begin(), body.end());
    EXPECT_EQ(wire.feed(cmd), cmd);
    advance(std::chrono::milliseconds(1));
    const Bytes flag = host_symbols(Bytes{0x88}, one, zero);
    const Bytes line = wire.feed(flag);
    // 8 echoed flag symbols, then 8 for each of the 7 reply bytes.
    ASSERT_EQ(line.size(), 8U + 7 * 8);
    EXPECT_EQ(Bytes(line.begin(), line.begin() + 8), flag);
    const Bytes reply(line.begin() + 8, line.end());
    for (auto s : reply) EXPECT_TRUE(s == 0x7F || s == 0x7D);
    EXPECT_EQ(decode(reply), (Bytes{0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38}));
  }
}

TEST_F(SwiWireTest, SilentWhileBusyAsleepOrWokenAtTheWrongSpeed) {
  Settings slow;
  slow.times = ExecTimes::slow();
  auto chip = make(blank_eeprom(), {}, slow);
  bool baud_ok = true;
  // The wire asks this callback about the speed, and the capture by reference lets the test change
  // the answer between feeds.
  SwiWire wire(*chip, [&] { return baud_ok; });
  const Bytes flag = host_symbols(Bytes{0x88});

  // Getting back exactly the flag means silence: the echo is there and no reply follows it.
  EXPECT_EQ(wire.feed(flag), flag) << "asleep";
  baud_ok = false;
  wire.feed(Bytes{0x00});
  EXPECT_EQ(wire.feed(flag), flag) << "woken at the wrong speed";
  baud_ok = true;
  wire.feed(Bytes{0x00});
  // After a wake that counts, the first transmit flag fetches the 4-byte wake answer, 32 symbols,
  // before any command has been sent.
  const Bytes woke = wire.feed(flag);
  ASSERT_EQ(woke.size(), 8U + 32);
  EXPECT_EQ(decode(Bytes(woke.begin() + 8, woke.end())), (Bytes{0x04, 0x11, 0x33, 0x43}));
  advance(std::chrono::microseconds(1500));
  Bytes cmd = host_symbols(Bytes{0x77});
  const Bytes body = host_symbols(command_packet(0x30, 0, 0));
  cmd.insert(cmd.end(), body.begin(), body.end());
  wire.feed(cmd);
  EXPECT_EQ(wire.feed(flag), flag) << "busy";
  // The clock moves by exactly the execution time, after which the same flag brings the 7-byte
  // reply, 56 symbols after its echo.
  advance(ExecTimes::slow().info);
  EXPECT_EQ(wire.feed(flag).size(), 8U + 56) << "done";
  wire.feed(host_symbols(Bytes{0xCC}));
  EXPECT_EQ(wire.feed(flag), flag) << "after sleep";
}

TEST_F(SwiWireTest, IllegalSymbolPutsTheChipToSleep) {
  auto chip = make();
  SwiWire wire(*chip);
  wire.feed(Bytes{0x00});
  ASSERT_TRUE(chip->awake());
  // Two valid one-symbols, then 0x42, which stands for neither bit. The check above that the chip
  // is awake matters, since one that never woke would pass the last expectation too.
  wire.feed(Bytes{0xFF, 0xFF, 0x42});
  EXPECT_FALSE(chip->awake());
}

// --- The pseudo-terminal, with a host that uses the real system calls -----------------------------

class SwiPtyTest : public ChipFixture {
 protected:
  // Reads the settings first so that nothing but the speed changes. A failed ASSERT leaves this
  // helper, not the test that called it.
  static void set_speed(int fd, speed_t speed) {
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    // TCSANOW takes effect at once and does not wait for pending output, so a caller must know its
    // bytes were heard before changing the speed.
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  }
  // Reads up to n bytes, giving up after a second of silence: long enough that a loaded machine
  // cannot make a late byte look like silence, paid in full only where silence is expected.
  static Bytes read_some(int fd, std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      // Silence, an error and a closed terminal all end the loop with what has arrived so far.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      std::uint8_t buf[1024];
      const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
};

TEST_F(SwiPtyTest, HostTalksToTheChipThroughTheLink) {
  // Real time here: the pty is served by a thread.
  Botan::ChaCha_RNG real_rng(Botan::secure_vector<std::uint8_t>(32, 1));
  Chip chip(blank_eeprom(), Settings{}, {}, real_rng);
  const std::string link = "/tmp/ttySIMTEST" + std::to_string(::getpid());
  auto pty = SwiPty::open(link);
  ASSERT_TRUE(pty.has_value()) << pty.error().message();
  EXPECT_EQ(pty->device_url(), "ecc://ttySIMTEST" + std::to_string(::getpid()));
  SwiWire wire(chip, [&] { return pty->at_wake_baud(); });
  // Declared after the chip, the pty and the wire, so it is destroyed first: if an ASSERT returns
  // early, the jthread stops and joins while the objects it uses still exist.
  std::jthread server([&](std::stop_token st) { (void)pty->serve(wire, st); });

  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  set_speed(fd, B115200);
  const std::uint8_t zero = 0;
  // Announced before the write, because the serving thread may read the byte as soon as it is
  // written.
  pty->note_written(1);
  ASSERT_EQ(::write(fd, &zero, 1), 1);
  pty->wait_until_heard(std::chrono::seconds(10));  // stay at 115200 until it is heard
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the chip's hold-off after a wake
  set_speed(fd, B230400);
  ::tcflush(fd, TCIOFLUSH);

  Bytes out = host_symbols(Bytes{0x77});
  // Reads configuration word 0x15: 21 * 4 = 84, so bytes 84-87. Their last two, 55 55 on a blank
  // chip, are the lock bytes of zones not yet locked.
  const Bytes body = host_symbols(command_packet(0x02, 0x00, 0x15));
  out.insert(out.end(), body.begin(), body.end());
  ASSERT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  // Takes the echo out of the terminal, so that the next read starts at the flag's echo.
  EXPECT_EQ(read_some(fd, out.size()), out);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Bytes flag = host_symbols(Bytes{0x88});
  ASSERT_EQ(::write(fd, flag.data(), flag.size()), 8);
  const Bytes line = read_some(fd, 8 + 7 * 8);
  // On failure the message shows the whole bytes that did arrive. Of 61 symbols, 53 follow the
  // echo; 53 % 8 = 5 are cut off and 48 decode to 6 bytes.
  ASSERT_EQ(line.size(), 64U) << ::testing::PrintToString(
      line.size() > 8 ? decode(Bytes(line.begin() + 8, line.end() - (line.size() - 8) % 8)) : Bytes{});
  EXPECT_EQ(decode(Bytes(line.begin() + 8, line.end())), data_packet(Bytes{0x00, 0x00, 0x55, 0x55}));

  // Woken at the working speed, a sleeping chip stays asleep: only the echo comes back.
  const Bytes sleep_flag = host_symbols(Bytes{0xCC});
  ASSERT_EQ(::write(fd, sleep_flag.data(), 8), 8);
  read_some(fd, 8);
  ASSERT_EQ(::write(fd, &zero, 1), 1);
  read_some(fd, 1);
  ASSERT_EQ(::write(fd, flag.data(), flag.size()), 8);
  // Asks for a full reply's length on purpose: 8 symbols arrive, then one second of silence ends
  // the read.
  EXPECT_EQ(read_some(fd, 64), flag);
  ::close(fd);
  server.request_stop();
  // The serving thread has to be finished before the chip's counter is read from this one.
  server.join();
  EXPECT_GE(chip.commands_received(), 1U);
}

TEST(SwiPtyLifetime, LinkIsRemovedWhenThePtyCloses) {
  const std::string link = "/tmp/ttySIMGONE" + std::to_string(::getpid());
  {
    auto pty = SwiPty::open(link);
    ASSERT_TRUE(pty.has_value());
    EXPECT_EQ(::access(link.c_str(), F_OK), 0);
    // A second open must fail rather than take over a link that is in use.
    EXPECT_FALSE(SwiPty::open(link).has_value()) << "the name is taken";
  }
  EXPECT_NE(::access(link.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace ecc608_sim::testing

namespace ecc608_sim::testing {
namespace {

// A pty keeps 8 data bits whatever is asked, and tcsetattr reports that as a failure; under the
// supervisor the 7 data bits a UART host sets stick, as they would on the real port.
TEST(SwiPtyTermios, SevenDataBitsHoldUnderTheSupervisor) {
  const std::string link = "/tmp/ttySIMCS7" + std::to_string(::getpid());
  auto pty = SwiPty::open(link);
  ASSERT_TRUE(pty.has_value());
  const std::string out = "/tmp/ecc608_stty_" + std::to_string(::getpid()) + ".txt";
  // The && makes the listing depend on the first stty being accepted; if the terminal refuses cs7,
  // the script exits with an error.
  const std::string script = "stty -F " + link + " cs7 && stty -F " + link + " -a > " + out;
  SupervisorOptions options;
  options.pty_slave_path = pty->slave_path();
  options.pty_slave_fd = pty->slave_fd();
  // No I2C bus is given; the options name the one terminal whose data bits the supervisor is to
  // keep.
  const auto status = run_supervised({"/bin/sh", "-c", script}, nullptr, options);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(out.c_str());
  EXPECT_NE(text.str().find(" cs7"), std::string::npos) << text.str();

  // Without it the same request fails.
  EXPECT_NE(std::system(("stty -F " + link + " cs7 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace ecc608_sim::testing
