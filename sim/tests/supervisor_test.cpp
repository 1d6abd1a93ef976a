// The supervisor with a real process making real system calls.

#include "ecc608_sim/supervisor.hpp"

#include <botan/chacha_rng.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "chip_fixture.hpp"

namespace ecc608_sim::testing {
namespace {

TEST(I2cSupervisor, RawHostSeesAnAdapterWithTheChip) {
  Botan::ChaCha_RNG rng(Botan::secure_vector<std::uint8_t>(32, 3));
  Chip chip(blank_eeprom(), Settings{}, {}, rng);
  I2cBus bus(chip);
  const std::string out = "/tmp/ecc608_i2c_host_" + std::to_string(::getpid()) + ".txt";
  // The host's standard output goes to a file: run it through a shell, which is supervised too.
  const auto status = run_supervised(
      {"/bin/sh", "-c", std::string(I2C_HOST_PATH) + " > " + out}, &bus, SupervisorOptions{});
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
  EXPECT_EQ(run_supervised({"/bin/sh", "-c", "exit 7"}, &bus, {}).value_or(-1), 7);
  EXPECT_EQ(run_supervised({"/nonexistent/program"}, &bus, {}).value_or(-1), 127);
}

}  // namespace
}  // namespace ecc608_sim::testing
