#include "ecc608_sim/i2c_bus.hpp"

#include <linux/i2c.h>

#include "chip_fixture.hpp"

namespace ecc608_sim::testing {
namespace {

// The adapter's bus logic on a hand-driven clock.
class I2cBusTest : public ChipFixture {
 protected:
  int write(I2cBus& bus, std::uint16_t addr, Bytes data) {
    std::vector<I2cMessage> m{{addr, 0, std::move(data)}};
    return bus.transfer(m);
  }
  std::pair<int, Bytes> read(I2cBus& bus, std::uint16_t addr, std::size_t n) {
    std::vector<I2cMessage> m{{addr, I2C_M_RD, Bytes(n, 0)}};
    const int e = bus.transfer(m);
    return {e, m[0].data};
  }
};

TEST_F(I2cBusTest, BusyChipRefusesReadsUntilDone) {
  Settings s;
  s.times = ExecTimes::slow();
  auto chip = make(blank_eeprom(), {}, s);
  I2cBus bus(*chip);
  EXPECT_EQ(write(bus, 0x00, {0x00}), ENXIO);
  advance(std::chrono::microseconds(1500));
  Bytes cmd{0x03};
  const Bytes p = command_packet(0x30, 0, 0);
  cmd.insert(cmd.end(), p.begin(), p.end());
  EXPECT_EQ(write(bus, 0x60, cmd), 0);
  EXPECT_EQ(read(bus, 0x60, 75).first, ENXIO);
  EXPECT_EQ(write(bus, 0x60, cmd), ENXIO) << "a busy chip does not take a new command";
  advance(ExecTimes::slow().info);
  const auto [err, data] = read(bus, 0x60, 75);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 7), (Bytes{0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38}));
  EXPECT_EQ(data[7], 0xFF) << "past the reply the bus reads high";
}

TEST_F(I2cBusTest, CommandMayArriveInPieces) {
  auto chip = make();
  I2cBus bus(*chip);
  write(bus, 0x00, {0x00});
  advance(std::chrono::microseconds(1500));
  const Bytes p = command_packet(0x30, 0, 0);
  EXPECT_EQ(write(bus, 0x60, {0x03, p[0], p[1], p[2]}), 0);
  EXPECT_EQ(read(bus, 0x60, 4).first, ENXIO) << "read after a partial command";
  EXPECT_EQ(write(bus, 0x60, {0x03, p[3], p[4], p[5], p[6]}), 0);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(read(bus, 0x60, 7).second, (Bytes{0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38}));
}

TEST_F(I2cBusTest, ChipAnswersAtItsConfiguredAddress) {
  Eeprom e = blank_eeprom();
  e.config[16] = 0xB0;
  auto chip = make(e);
  I2cBus bus(*chip);
  write(bus, 0x00, {0x00});
  advance(std::chrono::microseconds(1500));
  EXPECT_EQ(read(bus, 0x60, 4).first, ENXIO);
  EXPECT_EQ(read(bus, 0x58, 4).second, (Bytes{0x04, 0x11, 0x33, 0x43}));
}

}  // namespace
}  // namespace ecc608_sim::testing
