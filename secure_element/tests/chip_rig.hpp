#pragma once

// A simulated chip for the driver's tests, on either link, with a script in front of it.

#include <botan/ec_group.h>

#include <ecc608_sim/simulated_system.hpp>
#include <utility>

#include "scripted_system.hpp"
#include "secure_element/command.hpp"

namespace secure_element::testing {

using ecc608_sim::SimulatedSystem;

// A simulated chip, the script in front of it, and the System the driver is given.
struct Rig {
  explicit Rig(SimulatedSystem::Builder builder)
      : sim(builder.build()),
        script(std::make_shared<Script>()),
        sys(scripted(sim.system(), script)) {}
  SimulatedSystem sim;
  std::shared_ptr<Script> script;
  std::shared_ptr<System> sys;
};

// A chip on /dev/i2c-1 or on the UART /dev/ttyS1.
inline SimulatedSystem::Builder simulated(Link link) {
  return link == Link::I2c ? SimulatedSystem::i2c("/dev/i2c-1")
                           : SimulatedSystem::swi("/dev/ttyS1");
}

inline const char* link_name(Link link) {
  return link == Link::I2c ? "I2c" : "Swi";
}

// Both zones locked, the blank image's key slots 0-7 holding keys: a chip that signs.
inline ecc608_sim::Eeprom locked_with_keys(bool i2c) {
  auto e = ecc608_sim::blank_eeprom(ecc608_sim::default_serial, ecc608_sim::default_revision, i2c);
  e.config[86] = 0x00;
  e.config[87] = 0x00;
  for (std::size_t slot = 0; slot < 8; ++slot) {
    e.has_key[slot] = true;
    e.keys[slot].fill(static_cast<std::uint8_t>(0x11 * (slot + 1)));  // below the group order
  }
  return e;
}

// The P-256 base point, x and y: a point on the curve for a key agreement, whose secret with a
// slot's key is the x of that slot's own public key.
inline std::pair<Bytes, Bytes> base_point() {
  const Botan::EC_Group group("secp256r1");
  return {Botan::unlock(Botan::BigInt::encode_1363(group.get_g_x(), 32)),
          Botan::unlock(Botan::BigInt::encode_1363(group.get_g_y(), 32))};
}

}  // namespace secure_element::testing
