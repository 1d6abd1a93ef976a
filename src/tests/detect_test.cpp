// What detect finds at one place, over the simulated operating system: a chip, another device,
// nothing, or a node that is not there.
#include "tarnwick/device/detect.hpp"

#include <gtest/gtest.h>

#include <ecc608_sim/simulated_system.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

using ecc608_sim::SimulatedSystem;
using secure_element::Link;

detect::Place i2c_place(std::uint16_t address, std::string node = "/dev/i2c-1") {
  return {address == 96 ? "ecc://i2c-1" : "ecc://i2c-1:" + std::to_string(address), node, node,
          Link::I2c, address};
}

detect::Place serial_place(std::string node = "/dev/ttySIM0") {
  return {"ecc://" + node.substr(5), node, node, Link::Swi, 0};
}

struct ProbeCase {
  const char* name;
  std::function<SimulatedSystem()> system;
  detect::Place place;
  // A chip found, or the kind and one-line text of why not.
  std::optional<ecc::ChipState> state;
  Error::Kind kind = Error::Kind::Internal;
  const char* error = "";
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, FindsTheChipOrSaysWhyNot) {
  const auto& c = GetParam();
  const auto sim = c.system();
  const auto found = detect::probe(c.place, sim.system());
  if (c.state) {
    ASSERT_TRUE(found) << found.error().one_line();
    EXPECT_EQ(found->state, *c.state);
    EXPECT_EQ(found->serial.size(), 9U);
  } else {
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), c.kind);
    EXPECT_EQ(found.error().one_line(), c.error);
    // Another device is only ever woken and read: it is sent no command.
    EXPECT_TRUE(sim.commands().empty());
  }
  EXPECT_EQ(sim.open_files(), 0U) << "every node opened is closed again";
}

INSTANTIATE_TEST_SUITE_P(
    Places, Probe,
    ::testing::Values(
        ProbeCase{"BlankChipOnI2c", [] { return SimulatedSystem::i2c().build(); }, i2c_place(96),
                  ecc::ChipState::Blank},
        ProbeCase{"BlankChipOnSingleWire", [] { return SimulatedSystem::swi().build(); },
                  serial_place(), ecc::ChipState::Blank},
        ProbeCase{"AnotherDeviceAtTheAddress",
                  [] { return SimulatedSystem::i2c().plain_device(53).build(); }, i2c_place(53),
                  std::nullopt, Error::Kind::NoDevice,
                  "no ECC608 at bus address 53 (0x35): the device there answered the wake with "
                  "00 01 02 03, not the chip's 04 11 33 43; it was sent no command"},
        ProbeCase{"NothingAtTheAddress", [] { return SimulatedSystem::i2c().build(); },
                  i2c_place(64), std::nullopt, Error::Kind::NoAnswer,
                  "no answer at bus address 64 on /dev/i2c-1: no chip there, or the wake did not "
                  "reach it (the chip wakes only on a bus at 100 kHz or slower)"},
        ProbeCase{"APortWithNothingOnTheLine",
                  [] {
                    return SimulatedSystem::swi().line({.loops_back = false}).build();
                  },
                  serial_place(), std::nullopt, Error::Kind::NoAnswer,
                  "no answer on /dev/ttySIM0"},
        ProbeCase{"NoSuchBus", [] { return SimulatedSystem::i2c().build(); },
                  i2c_place(96, "/dev/i2c-7"), std::nullopt, Error::Kind::NoDevice,
                  "cannot open /dev/i2c-7: io error: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another process's run on the node is never waited for, and the node is left as it was.
TEST(Probe, SkipsANodeThatAnotherProcessHolds) {
  for (const bool i2c : {true, false}) {
    const auto sim = i2c ? SimulatedSystem::i2c().build() : SimulatedSystem::swi().build();
    const auto system = sim.system();
    const auto held = system->open(sim.path(), 0);
    ASSERT_TRUE(held);
    ASSERT_EQ(system->try_lock(*held, secure_element::AdvisoryLock::Device), true);

    const auto found = detect::probe(i2c ? i2c_place(96) : serial_place(), system);
    ASSERT_FALSE(found) << sim.path();
    EXPECT_EQ(found.error().kind(), Error::Kind::DeviceBusy);
    EXPECT_EQ(found.error().one_line(), sim.path() + " is in use by another process; skipped");
    EXPECT_TRUE(sim.heard().empty()) << sim.path() << ": the chip was woken";
    EXPECT_EQ(sim.open_files(), 1U) << sim.path();
    system->close(*held);
  }
}

// A serial port is named by its path, as before, or by the device URL detect shows it under;
// a URL that holds more than the node is refused, since a port has no address and detect no slot.
TEST(SerialPort, TakesThePathOrTheUrlDetectShows) {
  for (const auto& [text, path] : std::vector<std::pair<std::string, std::string>>{
           {"ecc://ttyS1", "/dev/ttyS1"},
           {"ecc://ttyUSB0", "/dev/ttyUSB0"},
           {"/dev/ttyS1", "/dev/ttyS1"},
           {"/dev/serial/by-id/usb-x", "/dev/serial/by-id/usb-x"},
           {"ttyS1", "ttyS1"}}) {
    const auto port = detect::serial_port(text);
    ASSERT_TRUE(port) << text << ": " << port.error().one_line();
    EXPECT_EQ(*port, path) << text;
  }
  for (const std::string text : {"ecc://ttyS1:96", "ecc://ttyS1?slot=1", "ecc://ttyS1#x", "ecc://",
                                 "ecc://dev/ttyS1", "ecc://user@ttyS1", "ecc:ttyS1"}) {
    const auto port = detect::serial_port(text);
    ASSERT_FALSE(port) << text << " gave " << *port;
    EXPECT_EQ(port.error().kind(), Error::Kind::Usage) << text;
    EXPECT_EQ(port.error().one_line(),
              "not a serial port: " + text +
                  " (a port is ecc://<node> for /dev/<node>, or its path: ecc://ttyS1 or "
                  "/dev/ttyS1)");
  }
}

}  // namespace
}  // namespace tarnwick
