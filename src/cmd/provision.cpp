#include "tarnwick/cmd/commands.hpp"

namespace tarnwick::cmd::provision {

Result<void> Cmd::run(const Device& device) const {
  const auto keypair = device.provision();
  if (!keypair) return fail(keypair.error());
  return key::print_keypair(*keypair);
}

}  // namespace tarnwick::cmd::provision
