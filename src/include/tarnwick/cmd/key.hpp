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

// {"key": key string, "name": animal name of the key string}.
json::Value keypair_document(const keys::Keypair& keypair);
// Prints keypair_document. When printing fails the error keeps its text and kind, with the
// key string and name as its first cause: "the key pair was not printed: key \"...\", name
// \"...\"" (a key just made is not lost with the output).
Result<void> print_keypair(const keys::Keypair& keypair);
// The key pair the device holds (nothing is created: a missing key file is an error), for the
// commands that prove or certify it. Refused when its key string names another key (a P-256
// point from a key file that is not compactable):
//   the key pair's P-256 point is not compactable, so its key string names another key
Result<keys::Keypair> existing_keypair(const Device& device);

}  // namespace tarnwick::cmd::key
