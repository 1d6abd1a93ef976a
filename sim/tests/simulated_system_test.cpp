// The in-process operating system with its chip, driven through raw system calls as a host makes
// them; nothing here waits in real time.

#include "ecc608_sim/simulated_system.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include "chip_fixture.hpp"

namespace ecc608_sim::testing {
namespace {

using secure_element::AdvisoryLock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Info reply as sent: the count byte 7 covers itself, four data bytes and two CRC bytes.
const Bytes info_reply{0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38};

// Keeps just the kinds, in the order heard, so that a test can compare the whole history in one
// expectation.
std::vector<LinkEvent::Kind> kinds(const SimulatedSystem& sim) {
  std::vector<LinkEvent::Kind> out;
  for (const auto& h : sim.heard()) out.push_back(h.event.kind);
  return out;
}

// ---------------------------------------------------------------- I2C

int rdwr(const SimulatedSystem& sim, int fd, std::uint16_t addr, std::uint16_t flags, Bytes& data) {
  // The message points into `data` itself: its size sets the length asked for, and a read
  // overwrites the caller's bytes in place.
  i2c_msg m{addr, flags, static_cast<std::uint16_t>(data.size()), data.data()};
  i2c_rdwr_ioctl_data d{&m, 1};
  // The request travels as an address cast to an integer, as ioctl takes it. The result is 0 or
  // the errno value, so tests can compare it with ENXIO directly.
  const auto r = sim.system()->ioctl(fd, I2C_RDWR, reinterpret_cast<unsigned long>(&d));
  return r ? 0 : r.error().value();
}

TEST(SimulatedI2c, TheChipIsBusyUntilTheHostHasSleptItsTime) {
  Settings slow;
  slow.times = ExecTimes::slow();
  auto sim = SimulatedSystem::i2c("/dev/i2c-3").settings(slow).build();
  auto os = sim.system();
  EXPECT_EQ(sim.path(), "/dev/i2c-3");
  EXPECT_EQ(os->open("/dev/i2c-1", O_RDWR).error(), std::errc::no_such_file_or_directory);
  const int fd = os->open("/dev/i2c-3", O_RDWR).value();
  unsigned long funcs = 0;
  ASSERT_TRUE(os->ioctl(fd, I2C_FUNCS, reinterpret_cast<unsigned long>(&funcs)));
  EXPECT_EQ(funcs, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_10BIT_ADDR));
  // 0xC0 is the 8-bit form of the address, 0x60 shifted left by one. It exceeds the 7-bit limit
  // 0x7F and is refused.
  EXPECT_EQ(os->ioctl(fd, I2C_SLAVE_FORCE, 0xC0).error(), std::errc::invalid_argument);
  ASSERT_TRUE(os->ioctl(fd, I2C_SLAVE_FORCE, 0x60));

  Bytes wake{0x00};
  EXPECT_EQ(rdwr(sim, fd, 0x00, 0, wake), ENXIO) << "nobody acknowledges the general call";
  // The refused transfer above still counts as a wake. The chip takes a command only after its
  // hold-off, so the host has to sleep here.
  os->sleep(microseconds(1500));
  // The byte 0x03 goes ahead of the packet on the bus; the chip's own command log, compared at the
  // end, holds the packet without it.
  Bytes command{0x03};
  const Bytes packet = command_packet(opcode::info, 0, 0);
  command.insert(command.end(), packet.begin(), packet.end());
  ASSERT_EQ(rdwr(sim, fd, 0x60, 0, command), 0);
  const Time sent = sim.clock();
  // Ten bytes are asked for though the reply has seven; the three past its end read as FF.
  Bytes reply(10, 0);
  EXPECT_EQ(rdwr(sim, fd, 0x60, I2C_M_RD, reply), ENXIO) << "busy";
  // Stops one microsecond short of the execution time, so this read and the next pin the exact
  // moment the chip becomes ready.
  os->sleep(ExecTimes::slow().info - microseconds(1));
  EXPECT_EQ(rdwr(sim, fd, 0x60, I2C_M_RD, reply), ENXIO) << "still busy";
  os->sleep(microseconds(1));
  ASSERT_EQ(rdwr(sim, fd, 0x60, I2C_M_RD, reply), 0);
  EXPECT_EQ(reply, (Bytes{0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(sim.clock() - sent, ExecTimes::slow().info) << "only the host's sleeps moved time";

  using K = LinkEvent::Kind;
  EXPECT_EQ(kinds(sim), (std::vector<K>{K::Wake, K::Command, K::Fetch, K::Fetch, K::Fetch}));
  EXPECT_EQ(sim.commands(), std::vector<Bytes>{packet});
  // Refused transfers are logged as well: one wake, one command and three reads, two of them
  // answered with ENXIO.
  EXPECT_EQ(sim.i2c_log().size(), 5u);
}

TEST(SimulatedI2c, TransfersAreCheckedAsI2cDevChecksThem) {
  auto sim = SimulatedSystem::i2c().tenbit_capable(false).build();
  auto os = sim.system();
  const int fd = os->open(sim.path(), O_RDWR).value();
  unsigned long funcs = 0;
  ASSERT_TRUE(os->ioctl(fd, I2C_FUNCS, reinterpret_cast<unsigned long>(&funcs)));
  EXPECT_EQ(funcs, static_cast<unsigned long>(I2C_FUNC_I2C));
  i2c_rdwr_ioctl_data none{nullptr, 0};
  EXPECT_EQ(os->ioctl(fd, I2C_RDWR, reinterpret_cast<unsigned long>(&none)).error(),
            std::errc::invalid_argument);
  // One message more than the limit, so it is the count alone that must be refused; the messages
  // are all zero.
  std::vector<i2c_msg> many(I2C_RDWR_IOCTL_MAX_MSGS + 1);
  i2c_rdwr_ioctl_data too_many{many.data(), static_cast<std::uint32_t>(many.size())};
  EXPECT_EQ(os->ioctl(fd, I2C_RDWR, reinterpret_cast<unsigned long>(&too_many)).error(),
            std::errc::invalid_argument);
  EXPECT_EQ(os->ioctl(fd, 0x0799, 0).error(), std::errc::inappropriate_io_control_operation);
  EXPECT_EQ(os->set_baud(fd, 115200).error(), std::errc::inappropriate_io_control_operation)
      << "an adapter is no terminal";
}

// ---------------------------------------------------------------- the single-wire line

class SimulatedSwi : public ::testing::Test {
 protected:
  // Replaces the whole system, so a second call in one test starts with a new chip, an empty event
  // log and a new descriptor.
  void open(SerialLine line = {}) {
    sim = SimulatedSystem::swi().line(line).build();
    os = sim.system();
    fd = os->open(sim.path(), O_RDWR | O_NOCTTY | O_NONBLOCK).value();
    ASSERT_TRUE(os->configure_serial(fd, 230400));
  }
  void put(const Bytes& bytes) { ASSERT_EQ(os->write(fd, bytes).value(), bytes.size()); }
  // Reads up to n bytes, each within `timeout` of the one before.
  Bytes get(std::size_t n, milliseconds timeout = milliseconds(50)) {
    // Any error, a timeout included, ends the loop and gives a short result, so callers check the
    // size. Capping each read at n - out.size() leaves later bytes for the next call.
    Bytes out;
    std::uint8_t buf[64];
    while (out.size() < n) {
      const auto got = os->read(fd, std::span(buf, std::min(sizeof buf, n - out.size())), timeout);
      if (!got) break;
      out.insert(out.end(), buf, buf + *got);
    }
    return out;
  }
  // The order matters: lower the speed, write the zero byte, optionally wait until it has left,
  // sleep past the hold-off, then restore the working speed. Without the drain, a port that holds
  // bytes may send the token at the wrong speed.
  void wake(bool drain) {
    ASSERT_TRUE(os->set_baud(fd, 115200));
    put(Bytes{0x00});
    if (drain) {
      ASSERT_TRUE(os->drain_output(fd));
    }
    os->sleep(microseconds(1500));
    ASSERT_TRUE(os->set_baud(fd, 230400));
  }
  // A wake that was heard but not taken is also logged as a Wake event, so the kind alone would
  // not prove that the chip woke.
  bool woken() const {
    for (const auto& h : sim.heard()) {
      if (h.event.kind == LinkEvent::Kind::Wake && h.event.taken) return true;
    }
    return false;
  }

  // Gives the member a value from the start; open() puts the system under test in its place.
  SimulatedSystem sim = SimulatedSystem::swi().build();
  std::shared_ptr<secure_element::System> os;
  int fd = -1;
};

TEST_F(SimulatedSwi, EveryByteComesBackAndTheChipAnswersTheTransmitFlag) {
  open();
  wake(false);
  ASSERT_TRUE(woken());
  // Drops the echo of the wake byte, which would otherwise come first in the comparison below.
  ASSERT_TRUE(os->discard_input(fd));
  Bytes command = host_symbols(Bytes{0x77});
  const Bytes body = host_symbols(command_packet(opcode::info, 0, 0));
  command.insert(command.end(), body.begin(), body.end());
  const Time sent = sim.clock();
  put(command);
  Bytes heard_back;
  for (auto s : command) heard_back.push_back(s & 0x7F);
  EXPECT_EQ(get(command.size()), heard_back) << "7 data bits: the host hears 7D and 7F";
  // Nine bit times a byte at 230400 baud.
  EXPECT_EQ(sim.clock() - sent, std::chrono::nanoseconds(39062) * command.size());
  os->sleep(milliseconds(1));
  put(host_symbols(Bytes{0x88}));
  // The flag's own echo comes first, 8 symbols, then 8 for each of the 7 reply bytes: 64 in all.
  const Bytes line = get(8 + 8 * info_reply.size());
  ASSERT_EQ(line.size(), 8 + 8 * info_reply.size());
  EXPECT_EQ(decode(Bytes(line.begin(), line.begin() + 8)), Bytes{0x88});
  EXPECT_EQ(decode(Bytes(line.begin() + 8, line.end())), info_reply);
  // `command` merely lends a one-byte buffer here; the read has to time out, which shows that
  // nothing follows the reply.
  EXPECT_EQ(os->read(fd, std::span(command.data(), 1), milliseconds(50)).error(),
            std::errc::timed_out);
}

// The wake token is a zero byte at half the line speed: it must have left the port before the host
// switches back.
TEST_F(SimulatedSwi, AWakeByteStillInThePortWhenTheSpeedGoesBackWakesNothing) {
  struct Case {
    const char* name;
    microseconds transmit_delay;
    bool drain;
    bool woken;
  };
  // wake() sleeps 1.5 ms. A byte held for 5 ms therefore leaves after the speed is back at 230400
  // and wakes nothing, unless the drain first waits until it is out.
  for (const auto& c : {Case{"sent at once", microseconds(0), false, true},
                        Case{"held in the port", milliseconds(5), false, false},
                        Case{"held, but drained", milliseconds(5), true, true}}) {
    SCOPED_TRACE(c.name);
    open(SerialLine{.transmit_delay = c.transmit_delay});
    wake(c.drain);
    os->sleep(milliseconds(10));  // whatever was held has gone by now
    EXPECT_EQ(woken(), c.woken);
    // Has to stop the test when nothing was heard, as back() on an empty log is undefined.
    ASSERT_FALSE(sim.heard().empty());
    EXPECT_EQ(sim.heard().back().event.kind, LinkEvent::Kind::Wake) << "the byte went out";
  }
}

TEST_F(SimulatedSwi, AClearDropsWhatCameBackAndKeepsWhatIsStillToBeSent) {
  open(SerialLine{.transmit_delay = milliseconds(2)});
  wake(true);
  Bytes command = host_symbols(Bytes{0x77});
  const Bytes body = host_symbols(command_packet(opcode::info, 0, 0));
  command.insert(command.end(), body.begin(), body.end());
  put(command);
  ASSERT_TRUE(os->discard_input(fd));  // the whole command is still in the port
  // Covers the 2 ms in the port and the roughly 2.5 ms that 64 symbols need on the line. The
  // command still reaches the chip, so the clear before it did not touch outgoing bytes.
  os->sleep(milliseconds(10));
  EXPECT_EQ(sim.commands().size(), 1u);
  ASSERT_TRUE(os->discard_input(fd));  // its echo has come back by now
  std::uint8_t byte = 0;
  EXPECT_EQ(os->read(fd, std::span(&byte, 1), milliseconds(50)).error(), std::errc::timed_out);
}

// A loaded host passes received bytes on late: a read waits for them on the virtual clock, and a
// clear before they arrive cannot drop them.
TEST_F(SimulatedSwi, LateBytesAreWaitedForAndOutliveAClear) {
  open(SerialLine{.receive_delay = milliseconds(120)});
  const Time start = sim.clock();
  // The chip was never woken, so the flag's 8 echoed symbols are all that can come back.
  put(host_symbols(Bytes{0x88}));
  ASSERT_TRUE(os->discard_input(fd));
  std::uint8_t byte = 0;
  EXPECT_EQ(os->read(fd, std::span(&byte, 1), milliseconds(100)).error(), std::errc::timed_out);
  // A read that times out moves the virtual clock by its full timeout, here to 100 ms, still 20 ms
  // before the held bytes are due.
  EXPECT_EQ(sim.clock() - start, milliseconds(100));
  EXPECT_EQ(get(8, milliseconds(500)).size(), 8u);
  // The delay counts once, not per byte: 120 ms plus 8 * 39062 ns gives 120312496 ns from the
  // write to the last symbol.
  EXPECT_EQ(sim.clock() - start, milliseconds(120) + std::chrono::nanoseconds(39062) * 8);
}

TEST_F(SimulatedSwi, ALineThatLosesOrDoesNotCarryBytes) {
  open(SerialLine{.lost_transmit_flags = 1});
  const Bytes flag = host_symbols(Bytes{0x88});
  put(flag);
  EXPECT_TRUE(get(1).empty()) << "the lost flag has no echo";
  put(flag);
  EXPECT_EQ(get(8).size(), 8u);
  EXPECT_EQ(sim.heard().size(), 1u) << "the chip heard only the second flag";

  // A line without loopback cuts the chip off too: neither the wake byte nor the flag appears in
  // its log.
  open(SerialLine{.loops_back = false});
  wake(true);
  put(flag);
  EXPECT_TRUE(get(1).empty());
  EXPECT_TRUE(sim.heard().empty());
}

// ---------------------------------------------------------------- the node

TEST(SimulatedNode, LocksBelongToOneOpenFileAndGoWithItsClose) {
  auto sim = SimulatedSystem::swi().build();
  auto os = sim.system();
  // Two opens of one node are two lock owners, even within one process.
  const int first = os->open(sim.path(), O_RDWR).value();
  const int second = os->open(sim.path(), O_RDWR).value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(os->try_lock(first, AdvisoryLock::Device).value());
  EXPECT_TRUE(os->try_lock(first, AdvisoryLock::Device).value()) << "held already";
  EXPECT_FALSE(os->try_lock(second, AdvisoryLock::Device).value());
  EXPECT_TRUE(os->try_lock(second, AdvisoryLock::Queue).value()) << "the queue is apart";
  // Closing is the only release here: the second descriptor was refused the device lock before it
  // and gets it after.
  os->close(first);
  EXPECT_EQ(sim.open_files(), 1u);
  EXPECT_TRUE(os->try_lock(second, AdvisoryLock::Device).value());
  EXPECT_EQ(os->try_lock(first, AdvisoryLock::Device).error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace ecc608_sim::testing
