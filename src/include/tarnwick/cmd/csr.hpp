#pragma once

#include <string>

#include "tarnwick/cmd/command.hpp"

namespace tarnwick::cmd::csr {

struct Cmd {
  std::string subject;  // "CN=gw-0042,O=Example Ltd,C=DE" (keys::Subject)
  // Reads the subject first (its SubjectError when it does not), then prints
  // {"csr": PEM text, "key": key string}: a PKCS#10 request for the key pair the device holds
  // (Device::get_existing_keypair), signed by it.
  Result<void> run(const Device& device) const;
};

}  // namespace tarnwick::cmd::csr
