#include "ecc608_sim/i2c_link.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "chip_fixture.hpp"

namespace ecc608_sim::testing {
namespace {

// --- The adapter's bus logic on a hand-driven clock ---------------------------------------------

class I2cBusTest : public ChipFixture {
 protected:
  int write(I2cBus& bus, std::uint16_t addr, Bytes data) {
    std::vector<I2cMessage> m{{addr, 0, std::move(data)}};
    return bus.transfer(m);
  }
  std::pair<int, Bytes> read(I2cBus& bus, std::uint16_t addr, std::size_t n) {
    std::vector<I2cMessage> m{{addr, i2c_dev::m_rd, Bytes(n, 0)}};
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

// --- The supervisor with a real process making real system calls ---------------------------------

TEST(I2cSupervisor, RawHostSeesAnAdapterWithTheChip) {
  Botan::ChaCha_RNG rng(Botan::secure_vector<std::uint8_t>(32, 3));
  Chip chip(blank_eeprom(), Settings{}, {}, rng);
  I2cBus bus(chip);
  const std::string out = "/tmp/ecc608_i2c_host_" + std::to_string(::getpid()) + ".txt";
  // The host's standard output goes to a file: run it through a shell, which is supervised too.
  const auto status = run_with_i2c({"/bin/sh", "-c", std::string(I2C_HOST_PATH) + " > " + out},
                                   bus, SupervisorOptions{});
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(out.c_str());
  EXPECT_EQ(text.str(),
            "open-other-bus ENOENT\n"
            "open ok 0\n"
            "funcs ok 3\n"
            "tenbit ok 0\n"
            "slave-force-8bit EINVAL\n"
            "slave-force ok 0\n"
            "unknown-ioctl ENOTTY\n"
            "wake ENXIO\n"
            "read-wake 04 11 33 43\n"
            "command ok 1\n"
            "read-info 07 00 00 60 02 80 38 ff ff ff\n"
            "absent-address ENXIO\n"
            "no-messages EINVAL\n"
            "too-many-messages EINVAL\n"
            "bad-buffer EFAULT\n"
            "bad-struct EFAULT\n"
            "combined 07 00 00 60 02 80 38\n"
            "sleep ok 1\n"
            "read-asleep ENXIO\n"
            "tty-ioctl-continues ok 0\n");
  // The bus saw each call as it was made: one message per call except the combined one.
  std::vector<std::size_t> sizes;
  for (const auto& t : bus.log()) sizes.push_back(t.messages.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 1, 1, 1, 2, 1, 1}));
  EXPECT_EQ(bus.log()[2].messages[0].data, (Bytes{0x03, 0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D}));
}

TEST(I2cSupervisor, ReportsTheTargetsExitStatus) {
  Botan::ChaCha_RNG rng(Botan::secure_vector<std::uint8_t>(32, 3));
  Chip chip(blank_eeprom(), Settings{}, {}, rng);
  I2cBus bus(chip);
  EXPECT_EQ(run_with_i2c({"/bin/sh", "-c", "exit 7"}, bus, {}).value_or(-1), 7);
  EXPECT_EQ(run_with_i2c({"/nonexistent/program"}, bus, {}).value_or(-1), 127);
}

}  // namespace
}  // namespace ecc608_sim::testing
