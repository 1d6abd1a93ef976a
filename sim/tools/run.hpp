#pragma once

// Running tarnwick-sim's subcommands: the chip with its generator, state file and log, served on
// a pseudo-terminal or behind an emulated i2c-dev adapter.

#include <string>
#include <vector>

#include "options.hpp"

namespace tarnwick_sim {

// serve: the chip on the single-wire link until SIGINT, SIGTERM or SIGHUP.
int serve(const Options& o);
// run and shell: `command` with the chip on its link; returns the command's exit status.
int run_swi(const Options& o, std::vector<std::string> command);
int run_i2c(const Options& o, std::vector<std::string> command);

}  // namespace tarnwick_sim
