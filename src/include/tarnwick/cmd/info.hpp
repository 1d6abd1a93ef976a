#pragma once

#include "tarnwick/cmd/command.hpp"

namespace tarnwick::cmd::info {

struct Cmd {
  // Prints the device's information record.
  Result<void> run(const Device& device) const;
};

}  // namespace tarnwick::cmd::info
