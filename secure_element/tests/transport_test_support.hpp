#pragma once

// What the transport tests of both links share: the simulated chip's Info exchange and when the
// chip heard what.

#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include "chip_rig.hpp"
#include "secure_element/transport.hpp"

namespace secure_element::transport_test {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::Bytes;
using testing::Rig;
using testing::Script;
using testing::SimulatedSystem;
using ecc608_sim::Faults;
using ecc608_sim::LinkEvent;
using ecc608_sim::SerialLine;
using ecc608_sim::Settings;

inline std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

inline const Bytes info_reply{0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38};

// The longest the chip may take for Info.
constexpr milliseconds info_longest{5};

inline Bytes info_buffer(std::uint8_t prefix) {
  Bytes b{prefix};
  bytes_into(EccCommand::info(), b);
  return b;
}

inline std::unique_ptr<TransportProtocol> open(const Rig& rig) {
  auto t = TransportProtocol::from_path(rig.sim.path(), 0x60, rig.sys);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().debug());
  return t ? std::move(*t) : nullptr;
}

// When the chip was asked for its reply after `since`: I2C reads, transmit flags as the chip
// heard them.
inline std::vector<ecc608_sim::Time> fetches(const Rig& rig, ecc608_sim::Time since) {
  std::vector<ecc608_sim::Time> out;
  for (const auto& h : rig.sim.heard()) {
    if (h.event.kind == LinkEvent::Kind::Fetch && h.at > since) out.push_back(h.at);
  }
  return out;
}

// When the chip took its last command.
inline ecc608_sim::Time took_command(const Rig& rig) {
  ecc608_sim::Time at{};
  for (const auto& h : rig.sim.heard()) {
    if (h.event.kind == LinkEvent::Kind::Command && h.event.taken) at = h.at;
  }
  return at;
}

}  // namespace secure_element::transport_test
