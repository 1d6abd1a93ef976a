#pragma once

#include "tarnwick/cmd/command.hpp"
#include "tarnwick/cmd/message_source.hpp"

namespace tarnwick::cmd::sign {

struct Cmd {
  MessageSource message;
  // Reads the message first, then signs it with the key pair the device holds
  // (Device::get_existing_keypair) and prints {"key": key string, "signature": hex}: P-256 ECDSA
  // over SHA-256 of the message in DER (a chip signs the digest the host computed), Ed25519 its 64
  // bytes.
  Result<void> run(const Device& device) const;
};

}  // namespace tarnwick::cmd::sign
