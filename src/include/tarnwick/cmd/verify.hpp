#pragma once

#include <string>

#include "tarnwick/cmd/command.hpp"
#include "tarnwick/cmd/message_source.hpp"

namespace tarnwick::cmd::verify {

struct Cmd {
  std::string key;        // key string
  std::string signature;  // hex, as sign prints it
  MessageSource message;
  // Needs no device. Prints {"key": key string, "valid": true}. A signature that does not verify
  // is the error "signature does not verify"; a key string that does not read is "--key is not a
  // key string" caused by the key layer's decoding error; then the hex and message errors.
  Result<void> run() const;
};

// "verify --key <key> --signature <hex> (--message <hex> | --file <path>)"; runs without a
// device: --device is neither checked nor opened.
Subcommand add(Parser& parser);

}  // namespace tarnwick::cmd::verify
