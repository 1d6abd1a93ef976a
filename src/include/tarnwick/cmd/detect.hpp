#pragma once

#include <cstdint>
#include <memory>
#include <secure_element/system.hpp>
#include <string>
#include <vector>

#include "tarnwick/cmd/command.hpp"
#include "tarnwick/device/detect.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick::cmd::detect {

struct Cmd {
  std::vector<std::uint16_t> addresses;   // --address, besides 96
  std::vector<std::string> serial_ports;  // --serial, as paths (see detect::serial_port)
  // Looks at every place (see tarnwick::detect::places) through `system` and prints what it
  // found, after the problem that there is no I2C bus when there is none. Fails only when the
  // document cannot be printed.
  Result<void> run(const std::shared_ptr<secure_element::System>& system) const;
};

// One place's outcome, in the document's "chips" or "problems".
struct Finding {
  std::string device;
  Result<ecc::Status> status;
};

// {"chips": [{"device", "part", "revision", "serial", "state"}...],
//  "problems": [{"device", "kind", "error"}...]}, in the order of the findings.
json::Record document(const std::vector<Finding>& findings);

// "detect": --address (repeatable, decimal as in a device URL), --serial (repeatable); no device.
Subcommand add(Parser& parser);

}  // namespace tarnwick::cmd::detect
