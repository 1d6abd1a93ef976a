#pragma once

#include <keys/public_key.hpp>

#include "tarnwick/cmd/command.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick::cmd::pubkey {

struct Cmd {
  // Prints document() of the key pair the device holds (key::existing_keypair).
  Result<void> run(const Device& device) const;
};

// {"key": key string, "name": animal name, "pem": the SubjectPublicKeyInfo as PEM}.
json::Value document(const keys::PublicKey& key);

}  // namespace tarnwick::cmd::pubkey
