#pragma once

#include <cstdint>
#include <memory>
#include <secure_element/command.hpp>
#include <secure_element/system.hpp>
#include <string>
#include <vector>

#include "tarnwick/device/chip_status.hpp"
#include "tarnwick/error.hpp"

// Looking for chips without a device URL. I2C buses are found as the nodes /dev/i2c-<n> (the
// i2c-dev nodes the kernel makes for every adapter), in number order; serial ports are only ever
// the ones named, since a modem or a console must not get wake pulses.
namespace tarnwick::detect {

// The directory that stands for "/" when looking for nodes: "/" itself, or, for tests only, the
// directory in the environment variable TARNWICK_DEVICE_ROOT (the simulator sets it to a
// directory holding its adapters' nodes). Device URLs and messages name the nodes as under "/".
std::string device_root();

// A place where a chip might answer.
struct Place {
  std::string device;  // as shown: the device URL ("ecc://i2c-1", "ecc://i2c-1:53"), or the
                       // path of a serial port that no URL names
  std::string shown_path;  // the node as named under "/"
  std::string node;        // the node as opened (under the device root)
  secure_element::Link link;
  std::uint16_t address;  // I2C only
};

// Every I2C bus at 96 and then at each of `addresses` (a repeat is dropped), then each serial
// port, in the order given.
std::vector<Place> places(const std::string& root, const std::vector<std::uint16_t>& addresses,
                          const std::vector<std::string>& serial_ports);

// Looks at one place: opens the node, takes it from other processes without waiting, wakes the
// chip and reads the after-wake reply. Only when that is the chip's own does it send Info and the
// reads that status needs (see ecc::Device::get_status), with slot 0 as the device's slot.
// Errors, each with its kind: no such node or not an adapter (no-device), refused access naming
// the node's group (permission), in use by another process (device-busy), nothing answering
// (no-answer, with the bus-speed hint on I2C), the bus failing the read after the wake
// (bus-error, naming the system's error and the node), another device answering (no-device).
Result<ecc::Status> probe(const Place& place, std::shared_ptr<secure_element::System> system);

}  // namespace tarnwick::detect
