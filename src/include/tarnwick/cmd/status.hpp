#pragma once

#include "tarnwick/cmd/command.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick::cmd::status {

struct Cmd {
  // Prints the device's status document; nothing on the device changes.
  Result<void> run(const Device& device) const;
};

// A chip: {"state", "revision", "part", "serial", "zones", "i2c_address", "watchdog",
// "clock_divider", "slots_as_provisioned", "key", "name"}, with null for an unknown part and for
// key and name when the slot has no usable key. A key file: {"state": "absent"} or
// {"state": "key", "key", "name", "key_type"}.
json::Record document(const Status& status);

}  // namespace tarnwick::cmd::status
