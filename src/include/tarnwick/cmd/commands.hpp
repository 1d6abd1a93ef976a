#pragma once

#include <span>

#include "tarnwick/cmd/command.hpp"

// Every subcommand's `add`, which registers it and its options on the parser and returns what
// follows when it is chosen. Each is defined in src/cmd/<name>.cpp; commands() lists them.
namespace tarnwick::cmd {

// "info": no options.
namespace info {
Subcommand add(Parser& parser);
}
// "status": no options.
namespace status {
Subcommand add(Parser& parser);
}
// "detect": --address (repeatable, decimal as in a device URL), --serial (repeatable); no device.
namespace detect {
Subcommand add(Parser& parser);
}
// "key [--generate]"; --generate takes no value, not even "--generate=true".
namespace key {
Subcommand add(Parser& parser);
}
// "provision": no options.
namespace provision {
Subcommand add(Parser& parser);
}
// "config": no options.
namespace config {
Subcommand add(Parser& parser);
}
// "test [--count <n>]", n a decimal u32 of at least 1, checked before the device is looked at:
// "error: Invalid value for '--count <count>': <why>" (zero: "number would be zero for non-zero
// type").
namespace test {
Subcommand add(Parser& parser);
}
// "bench [-i|--iterations <n>]", n a decimal u32 (100 by default), checked before the device is
// looked at: "error: Invalid value for '--iterations <iterations>': <why>".
namespace bench {
Subcommand add(Parser& parser);
}
// "pubkey": no options.
namespace pubkey {
Subcommand add(Parser& parser);
}
// "sign --message <hex> | --file <path>".
namespace sign {
Subcommand add(Parser& parser);
}
// "verify --key <key> --signature <hex> (--message <hex> | --file <path>)"; runs without a
// device: --device is neither checked nor opened.
namespace verify {
Subcommand add(Parser& parser);
}
// "csr --subject <subject>".
namespace csr {
Subcommand add(Parser& parser);
}

// Every subcommand, in the order the help lists them.
std::span<const Register> commands();

}  // namespace tarnwick::cmd
