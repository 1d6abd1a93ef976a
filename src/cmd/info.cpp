#include "tarnwick/cmd/info.hpp"

#include <CLI/CLI.hpp>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/key.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::info {

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand("info", "Get ecc chip information");
  return {sub, [](const Parsed&) -> std::optional<Run> { return run_of(Cmd{}); }};
}

Result<void> Cmd::run(const Device& device) const {
  const auto info = device.get_info();
  if (!info) return fail(info.error());
  auto printed = print_json(*info);
  // A key file created just now: its key must reach the station some way.
  if (const auto made = made_key(*info); !printed && made)
    return fail(key::not_printed(printed.error(), *made));
  return printed;
}

}  // namespace tarnwick::cmd::info
