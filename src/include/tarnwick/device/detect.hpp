#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <secure_element/command.hpp>
#include <secure_element/system.hpp>
#include <string>
#include <string_view>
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

// The node a serial port given to detect names: "ecc://<node>", the form detect shows a port
// directly under /dev in, is /dev/<node>; any other text is the node's path, as it is. A URL
// that holds more than the node (an address, a path, a query) is refused (usage): a port has no
// address and detect uses no slot.
Result<std::string> serial_port(std::string_view text);

// Every I2C bus at 96 and then at each of `addresses` (a repeat is dropped), then each serial
// port, in the order given.
std::vector<Place> places(const std::string& root, const std::vector<std::uint16_t>& addresses,
                          const std::vector<std::string>& serial_ports);

// How the place of the I2C buses is shown when there are none: a problem of that place, rather
// than a document that looks like a search of buses that found nothing.
inline constexpr std::string_view all_i2c_buses = "/dev/i2c-*";

// Why `places` hold no I2C bus, or nothing when they hold one: there is no /dev/i2c-<n> node
// (no-device), which the kernel makes for each adapter only once its i2c-dev module is loaded.
std::optional<Error> no_i2c_bus(const std::vector<Place>& places);

// Looks at one place: opens the node, takes it from other processes without waiting, wakes the
// chip and reads the after-wake reply. Only when that is the chip's own does it send Info and the
// reads that status needs (see ecc::Device::get_status), with slot 0 as the device's slot.
// Errors, each with its kind: no such node or not an adapter (no-device), refused access naming
// the node's group (permission), in use by another process (device-busy), nothing answering
// (no-answer, with the bus-speed hint on I2C), the bus failing the read after the wake
// (bus-error, naming the system's error and the node), another device answering (no-device).
Result<ecc::Status> probe(const Place& place,
                          const std::shared_ptr<secure_element::System>& system);

}  // namespace tarnwick::detect
