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

// `error`, a failed print, with the key string and name of `key` as its first cause, in the
// words of print_keypair: for a command whose run made a key that its document does not show
// (info and bench on a key file they created).
Error not_printed(const Error& error, const keys::PublicKey& key);

}  // namespace tarnwick::cmd::key
