#pragma once

#include "tarnwick/cmd/command.hpp"

namespace tarnwick::cmd::pubkey {

struct Cmd {
  // Prints {"key": key string, "name": animal name, "pem": the SubjectPublicKeyInfo as PEM} of
  // the key pair the device holds (Device::get_existing_keypair).
  Result<void> run(const Device& device) const;
};

}  // namespace tarnwick::cmd::pubkey
