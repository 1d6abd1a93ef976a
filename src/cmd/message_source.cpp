/*
 * Takes a command's message as hexadecimal text or from a file: parsing stores the option text in
 * the shared MessageSource, and read() later turns it into bytes, refusing both options together
 * or neither.
 */
#include "tarnwick/cmd/message_source.hpp"

#include <CLI/CLI.hpp>

#include "tarnwick/hex.hpp"
#include "tarnwick/cmd/message_file.hpp"

namespace tarnwick::cmd {

void MessageSource::add_options(CLI::App& command, const std::shared_ptr<MessageSource>& source) {
  command
      .add_option_function<std::string>(
          "--message", [source](const std::string& text) { source->hex = text; },
          "The message as hexadecimal digits, two per byte (none for an empty message)")
      ->type_name("<hex>")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  command
      .add_option_function<std::string>(
          "--file", [source](const std::string& path) { source->file = path; },
          "The file holding the message, - for standard input (at most 16 MiB)")
      ->type_name("<path>")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

Result<std::vector<std::uint8_t>> MessageSource::read() const {
  // Presence is what counts here, not content: an empty --message still sets hex, so it clashes
  // with --file and is not taken as missing.
  if (hex && file) return fail(Error::Kind::Usage, "give the message once: --message or --file, not both");
  if (hex) return read_hex(*hex, "--message");
  if (file) return read_message_file(*file);
  return fail(Error::Kind::Usage, "no message: give --message HEX or --file PATH");
}

}  // namespace tarnwick::cmd
