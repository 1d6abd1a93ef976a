#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::info {

Result<void> Cmd::run(const Device& device) const {
  const auto info = device.get_info();
  if (!info) return fail(info.error());
  return print_json(*info);
}

}  // namespace tarnwick::cmd::info
