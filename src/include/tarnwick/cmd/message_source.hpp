#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/error.hpp"

namespace CLI {
class App;
}

namespace tarnwick::cmd {

// A message given on the command line, as hex (--message) or in a file (--file, "-" for
// standard input); exactly one of the two. sign and verify take it.
struct MessageSource {
  std::optional<std::string> hex;
  std::optional<std::string> file;

  // Adds --message and --file to a subcommand; what they are given lands in `*source` (kept
  // alive by the caller's Finish).
  static void add_options(CLI::App& command, const std::shared_ptr<MessageSource>& source);

  // The message bytes (read_hex, read_message_file). Also:
  //   no message: give --message HEX or --file PATH
  //   give the message once: --message or --file, not both
  Result<std::vector<std::uint8_t>> read() const;
};

}  // namespace tarnwick::cmd
