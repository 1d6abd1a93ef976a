#pragma once

#include "tarnwick/cmd/command.hpp"

namespace tarnwick::cmd::provision {

struct Cmd {
  // Prepares the device and prints the key document of its new key pair.
  Result<void> run(const Device& device) const;
};

}  // namespace tarnwick::cmd::provision
