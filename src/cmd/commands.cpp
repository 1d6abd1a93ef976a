#include "tarnwick/cmd/commands.hpp"

#include <array>

namespace tarnwick::cmd {

std::span<const Register> commands() {
  // The size comes from the entries, so the list holds exactly the commands named here.
  static constexpr auto list = std::to_array<Register>({
      info::add,
      status::add,
      detect::add,
      key::add,
      provision::add,
      config::add,
      test::add,
      bench::add,
      pubkey::add,
      sign::add,
      verify::add,
      csr::add,
  });
  return list;
}

}  // namespace tarnwick::cmd
