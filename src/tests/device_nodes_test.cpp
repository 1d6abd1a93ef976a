/*
 * Fills a temporary directory with plain files named like device nodes and checks which of them
 * DeviceNodes::find lists and in what order; a second test asks for a directory that does not
 * exist.
 */
#include "tarnwick/device/device_nodes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace tarnwick {
namespace {

TEST(DeviceNodes, ListsNumberedBusesAndSerialPortsInNumericOrder) {
  const test_support::TempDir tmp("tarnwick-dev");
  const std::filesystem::path& dev = tmp.path();
  for (const char* name : {"i2c-10", "i2c-2", "i2c-", "i2c-x", "ttyS1", "ttyUSB0", "ttyAMA0",
                           "tty0", "tty", "ttySIM", "null", "ttyS10"}) {
    std::ofstream(dev / name).put('\n');
  }
  const auto nodes = DeviceNodes::find(dev.string());

  const std::string d = dev.string() + "/";
  // A plain text sort would put i2c-10 before i2c-2, so this order shows that the number is
  // compared by value.
  EXPECT_EQ(nodes.i2c_buses, (std::vector<std::string>{d + "i2c-2", d + "i2c-10"}));
  EXPECT_EQ(nodes.serial_ports,
            (std::vector<std::string>{d + "ttyS1", d + "ttyS10", d + "ttyAMA0", d + "ttyUSB0"}));
}

TEST(DeviceNodes, AMissingDirectoryHasNoNodes) {
  const auto nodes = DeviceNodes::find("/nonexistent-tarnwick-dev");
  EXPECT_TRUE(nodes.i2c_buses.empty());
  EXPECT_TRUE(nodes.serial_ports.empty());
}

}  // namespace
}  // namespace tarnwick
