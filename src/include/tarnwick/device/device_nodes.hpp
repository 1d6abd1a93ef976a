#pragma once

#include <string>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick {

// The nodes in a device directory that could reach a chip: I2C buses ("i2c-<n>") and serial
// ports ("ttyS<n>", "ttyUSB<n>", "ttyAMA<n>"), as full paths in name order. A directory that
// cannot be read gives empty lists.
struct DeviceNodes {
  std::vector<std::string> i2c_buses;
  std::vector<std::string> serial_ports;

  static DeviceNodes find(const std::string& directory = "/dev");
};

// For a device that could not be opened: a trace line naming `path` and the error with its causes
// on one line, then the buses and ports that do exist. Nothing (not even the directory listing)
// while the trace is off.
void trace_open_failure(const std::string& path, const Error& failure);

}  // namespace tarnwick
