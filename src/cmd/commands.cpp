#include <array>

#include "tarnwick/cmd/bench.hpp"
#include "tarnwick/cmd/command.hpp"
#include "tarnwick/cmd/config.hpp"
#include "tarnwick/cmd/csr.hpp"
#include "tarnwick/cmd/detect.hpp"
#include "tarnwick/cmd/info.hpp"
#include "tarnwick/cmd/key.hpp"
#include "tarnwick/cmd/provision.hpp"
#include "tarnwick/cmd/pubkey.hpp"
#include "tarnwick/cmd/sign.hpp"
#include "tarnwick/cmd/status.hpp"
#include "tarnwick/cmd/test.hpp"
#include "tarnwick/cmd/verify.hpp"

namespace tarnwick::cmd {

std::span<const Register> commands() {
  static constexpr std::array<Register, 12> list{
      info::add,  status::add, detect::add, key::add,  provision::add, config::add,
      test::add,  bench::add,  pubkey::add, sign::add, verify::add,    csr::add,
  };
  return list;
}

}  // namespace tarnwick::cmd
