#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <secure_element/system.hpp>
#include <string>
#include <vector>

#include "ecc608_sim/chip.hpp"
#include "ecc608_sim/i2c_bus.hpp"
#include "ecc608_sim/link_event.hpp"

namespace ecc608_sim {

// The host's serial port and the joined line of the single-wire link.
struct SerialLine {
  // Written bytes wait this long in the port before they go on the line (a converter on USB, a
  // port bridged over the network, a deep transmit FIFO): a change of speed in that time catches
  // them.
  Micros transmit_delay{0};
  // What the line carries back reaches the host this much later (a loaded host passes received
  // bytes on late); until then a clear of the input queue cannot drop it.
  Micros receive_delay{0};
  // The next N transmit flags are lost on the line: the chip does not hear them and nothing comes
  // back, not even their echo.
  unsigned lost_transmit_flags = 0;
  // TX and RX joined. False: nothing written comes back and no chip hears it (a wrong port).
  bool loops_back = true;
};

// An operating system with one simulated ECC608 on an I2C adapter (a /dev/i2c... path) or on a
// UART (a /dev/tty... path), for running the driver in the test's own process: system() is what
// the driver is given, and its I2C transfers and serial bytes go straight to the chip model.
// Time is virtual: it moves only with the host's sleeps, read timeouts and drains, and the
// chip runs on the same clock, so a test waits for nothing and no load on the machine can make
// the chip late.
//
// The UART sends 7 data bits, each byte taking 9 bit times at the line's speed, and every byte on
// the line comes back to the host. A byte that goes on the line at 115200 baud is the chip's wake
// token; one that leaves the port after the speed went back up is not. A clear drops only what the
// port has received. Several opens of the node
// are separate open files with their own I2C address and advisory locks, as on a real device.
//
// A copy is another handle to the same system. For example:
//   auto sim = SimulatedSystem::swi().eeprom(provisioned).faults({.drop_next = 1}).build();
//   auto transport = TransportProtocol::from_path(sim.path(), 0x60, sim.system());
class SimulatedSystem {
 public:
  class Builder;
  static Builder i2c(std::string path = "/dev/i2c-1");
  static Builder swi(std::string path = "/dev/ttySIM0");

  // The operating system to hand to the driver.
  std::shared_ptr<secure_element::System> system() const;
  // The device node to open.
  const std::string& path() const;
  Chip& chip() const;
  // Faults of the line, which a test may change between exchanges.
  SerialLine& line() const;
  Time clock() const;
  // Moves the clock as if the host had been away.
  void advance(Micros duration) const;

  // Everything the chip was handed, with when it reached the chip.
  struct Heard {
    Time at;
    LinkEvent event;
  };
  const std::vector<Heard>& heard() const;
  // The command packets the chip took, in order.
  std::vector<std::vector<std::uint8_t>> commands() const;
  // The sleep ('s') and idle ('i') words that reached the chip, in order.
  std::string power_words() const;
  // I2C transfers as they went over the bus (empty on the single-wire link).
  const std::vector<I2cTransfer>& i2c_log() const;
  // The plain device at `address` (see Builder::plain_device), or nullptr.
  const RegisterFile* plain_device(std::uint16_t address) const;
  // Descriptors of the node still open.
  std::size_t open_files() const;

 private:
  class Os;
  explicit SimulatedSystem(std::shared_ptr<Os> os) : os_(std::move(os)) {}
  std::shared_ptr<Os> os_;
};

class SimulatedSystem::Builder {
 public:
  // A blank chip (for the link's interface) by default.
  Builder& eeprom(Eeprom eeprom);
  Builder& settings(Settings settings);
  Builder& faults(Faults faults);
  // Seeds the chip's random generator, so that its keys and signatures repeat.
  Builder& seed(std::uint8_t seed);
  Builder& line(SerialLine line);
  // Every sleep of the host lasts this much longer than asked, as on a loaded machine.
  Builder& oversleep(Micros extra);
  // Whether the adapter reports ten-bit addressing (I2C_FUNCS); it does by default.
  Builder& tenbit_capable(bool capable);
  // Receives one line per event on the bus or the line, as tarnwick-sim logs them.
  Builder& log(std::function<void(const std::string&)> sink);
  // I2C: a device that is not the chip (a RegisterFile) at the 7-bit `address`.
  Builder& plain_device(std::uint16_t address);

  SimulatedSystem build();

  struct Config {
    std::string path;
    bool i2c = false;
    std::optional<Eeprom> eeprom;
    Settings settings;
    Faults faults;
    std::uint8_t seed = 0x5A;
    SerialLine line;
    Micros oversleep{0};
    bool tenbit_capable = true;
    std::function<void(const std::string&)> log;
    std::vector<std::uint16_t> plain_devices;
  };

 private:
  friend class SimulatedSystem;
  Builder(std::string path, bool i2c);
  Config config_;
};

}  // namespace ecc608_sim
