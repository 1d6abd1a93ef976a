#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace tarnwick {

// The shell completion script for the program as `app` defines it, so that it offers exactly
// what the help lists: every subcommand, every option of the program and of each subcommand,
// the fixed choices of an option that has them, file names for a value whose type name is
// <path>, <device> or <port>, and nothing for any other value (hex, a number, a key string);
// hidden options are left out. `shell` is "bash" or "zsh"; any other name gives nothing.
// The bash script copes with bash splitting words at ':' and '=' (device URLs, --option=value),
// with or without the bash-completion package.
std::optional<std::string> completion_script(CLI::App& app, std::string_view shell);

}  // namespace tarnwick
