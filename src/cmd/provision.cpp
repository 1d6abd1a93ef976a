/*
 * Provisions the device and prints the public key and name of the resulting key pair as JSON.
 */
#include "tarnwick/cmd/provision.hpp"

#include <CLI/CLI.hpp>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/key.hpp"

namespace tarnwick::cmd::provision {

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand(
      "provision",
      "Configures the ECC for gateway/miner use. This includes configuring slot and key configs "
      "for \xE2\x80\xA0he given slot, locking the data and config zone and generating an ecc "
      "compact key in the configured slot");
  return {sub, [](const Parsed&) -> std::optional<Run> { return run_of(Cmd{}); }};
}

Result<void> Cmd::run(const Device& device) const {
  const auto keypair = device.provision();
  if (!keypair) return fail(keypair.error());
  // If printing fails, print_keypair puts the key and its name into the error, so a pair made here
  // is still reported.
  return key::print_keypair(*keypair);
}

}  // namespace tarnwick::cmd::provision
