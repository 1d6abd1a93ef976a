#pragma once

#include <keys/keypair.hpp>

#include "tarnwick/cmd/command.hpp"

namespace tarnwick::cmd::key {

struct Cmd {
  bool generate = false;
  // Prints the key document of the device's key pair (a new one first with `generate`).
  Result<void> run(const Device& device) const;
};

// Prints {"key": key string, "name": animal name of the key string}. When printing fails the
// error keeps its text and kind, with the key string and name as its first cause: "the key pair
// was not printed: key \"...\", name \"...\"" (a key just made is not lost with the output).
Result<void> print_keypair(const keys::Keypair& keypair);

}  // namespace tarnwick::cmd::key
