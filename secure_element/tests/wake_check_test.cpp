// The first wake of a run on I2C reads what answers, and only the chip gets a command.

#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "chip_rig.hpp"
#include "secure_element/ecc.hpp"

namespace secure_element {
namespace {

using testing::Bytes;
using testing::SimulatedSystem;

Ecc open_at(const SimulatedSystem& sim, std::uint16_t address) {
  auto t = TransportProtocol::from_path(sim.path(), address, sim.system());
  EXPECT_TRUE(t.has_value());
  return Ecc(std::move(*t), sim.path());
}

// One message over the simulated adapter, as another host program would send it.
void transfer(const SimulatedSystem& sim, int fd, std::uint16_t address, std::uint16_t flags,
              Bytes bytes) {
  i2c_msg message{address, flags, static_cast<std::uint16_t>(bytes.size()), bytes.data()};
  i2c_rdwr_ioctl_data data{&message, 1};
  (void)sim.system()->ioctl(fd, I2C_RDWR, reinterpret_cast<unsigned long>(&data));
}

TEST(WakeCheck, ADeviceThatIsNotTheChipGetsNothingButTheWakeAndARead) {
  auto sim = SimulatedSystem::i2c().plain_device(86).build();
  Ecc ecc = open_at(sim, 86);
  const auto before = sim.plain_device(86)->registers();

  const auto info = ecc.get_info();

  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind(), Error::Kind::NotChip);
  EXPECT_EQ(info.error().message(), "no ECC608 at bus address 86 (0x56)");
  EXPECT_EQ(info.error().not_chip_error().reply, (Bytes{0x00, 0x01, 0x02, 0x03}));
  std::vector<std::string> at_device;
  for (const auto& t : sim.i2c_log()) {
    for (const auto& m : t.messages) {
      if (m.addr == 86) at_device.push_back((m.flags & I2C_M_RD) != 0 ? "read" : "write");
    }
  }
  EXPECT_EQ(at_device, std::vector<std::string>{"read"});
  EXPECT_EQ(sim.plain_device(86)->registers(), before);
  EXPECT_TRUE(sim.commands().empty());
}

TEST(WakeCheck, TheChipAnsweringItsWakeGetsTheCommandAndIsNotCheckedAgain) {
  auto sim = SimulatedSystem::i2c().build();
  Ecc ecc = open_at(sim, 0x60);

  ASSERT_TRUE(ecc.get_info().has_value());
  ASSERT_TRUE(ecc.get_info().has_value());

  // Reads: the after-wake reply once, then one reply per command.
  const auto reads = std::count_if(sim.i2c_log().begin(), sim.i2c_log().end(), [](const auto& t) {
    return (t.messages[0].flags & I2C_M_RD) != 0;
  });
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(sim.commands().size(), 2u);
}

// A host that stopped between a command and its sleep leaves the chip awake: a wake does not
// reach it, and it still holds its reply, or has handed it out already.
struct LeftAwake {
  const char* name;
  bool reply_read;
};

class ChipLeftAwake : public ::testing::TestWithParam<LeftAwake> {};

TEST_P(ChipLeftAwake, IsPutToSleepAndWokenOnceMoreBeforeTheCommand) {
  auto sim = SimulatedSystem::i2c().build();
  {
    const auto fd = sim.system()->open(sim.path(), 0);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(sim.system()->ioctl(*fd, I2C_SLAVE_FORCE, 0x60).has_value());
    transfer(sim, *fd, 0x00, 0, {0x00});
    sim.advance(std::chrono::milliseconds(2));
    transfer(sim, *fd, 0x60, 0, {0x03, 0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D});
    sim.advance(std::chrono::milliseconds(5));
    if (GetParam().reply_read) transfer(sim, *fd, 0x60, I2C_M_RD, Bytes(7));
    sim.system()->close(*fd);
  }
  Ecc ecc = open_at(sim, 0x60);

  const auto info = ecc.get_info();

  ASSERT_TRUE(info.has_value()) << info.error().debug();
  EXPECT_EQ(*info, (Bytes{0x00, 0x00, 0x60, 0x02}));
  // The sleep before the second wake, then the sleep after the command.
  EXPECT_EQ(sim.power_words(), "ss");
  EXPECT_EQ(sim.commands().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChipLeftAwake,
                         ::testing::Values(LeftAwake{"ReplyUnread", false},
                                           LeftAwake{"ReplyRead", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WakeCheck, NothingAtTheAddressLeavesTheRetriesToTheCommand) {
  auto sim = SimulatedSystem::i2c().build();
  Ecc ecc = open_at(sim, 0x50);

  const auto info = ecc.get_info();

  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind(), Error::Kind::Timeout);
}

// A bus that fails the read after the wake (EIO) is not silence: the wake check names the
// system's error, while a command still makes its attempts, which end naming it too.
TEST(WakeCheck, AFailingBusIsAnIoErrorNotNothing) {
  testing::Rig rig(SimulatedSystem::i2c());
  const auto eio = std::error_code(EIO, std::system_category());
  rig.script->transfer_failure = eio;
  auto opened = TransportProtocol::from_path(rig.sim.path(), 0x60, rig.sys);
  ASSERT_TRUE(opened.has_value());
  Ecc ecc(std::move(*opened), rig.sim.path());

  EXPECT_EQ(ecc.transport().wake_and_check().error(), Error::io(eio));
  const auto info = ecc.get_info();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), Error::gave_up({.link_failure = eio, .path = "/dev/i2c-1"}));
  EXPECT_EQ(std::count(rig.script->calls.begin(), rig.script->calls.end(), "I2C_RDWR 1"),
            2 + 3 * 10)
      << "the wake check's wake and read, then per attempt a wake, a read and the command";
}

}  // namespace
}  // namespace secure_element
