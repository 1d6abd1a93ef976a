/*
 * Reads the device's config and prints it as JSON; the command has no settings to pass to Cmd, and
 * a failed read is returned before anything is printed.
 */
#include "tarnwick/cmd/config.hpp"

#include <CLI/CLI.hpp>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::config {

Subcommand add(Parser& parser) {
  CLI::App* sub =
      parser.add_subcommand("config", "Gets the zone, slot or key config for a given ecc slot");
  return {sub, [](const Parsed&) -> std::optional<Run> { return run_of(Cmd{}); }};
}

Result<void> Cmd::run(const Device& device) const {
  const auto config = device.get_config();
  if (!config) return fail(config.error());
  return print_json(*config);
}

}  // namespace tarnwick::cmd::config
