#pragma once

#include <keys/keypair.hpp>

#include "tarnwick/cmd/command.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick::cmd::key {

struct Cmd {
  bool generate = false;
  // Prints the key document of the device's key pair (a new one first with `generate`).
  Result<void> run(const Device& device) const;
};

// "key [--generate]"; --generate takes no value, not even "--generate=true".
Subcommand add(Parser& parser);

// {"key": key string, "name": animal name of the key string}.
json::Value keypair_document(const keys::Keypair& keypair);
Result<void> print_keypair(const keys::Keypair& keypair);

}  // namespace tarnwick::cmd::key
