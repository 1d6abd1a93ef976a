#pragma once

#include "tarnwick/cmd/command.hpp"

namespace tarnwick::cmd::config {

struct Cmd {
  // Prints the device's configuration record.
  Result<void> run(const Device& device) const;
};

}  // namespace tarnwick::cmd::config
