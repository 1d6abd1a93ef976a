#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::config {

Result<void> Cmd::run(const Device& device) const {
  const auto config = device.get_config();
  if (!config) return fail(config.error());
  return print_json(*config);
}

}  // namespace tarnwick::cmd::config
