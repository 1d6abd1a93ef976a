#include "tarnwick/cmd/key.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <animal_name/animal_name.hpp>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick::cmd::key {

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand(
      "key", "Prints public key information for a given slot",
      "Prints public key information for a given slot.\n\nWARNING: Using the generate option will "
      "generate a new keypair in the given slot.");
  auto generate = std::make_shared<bool>(false);
  sub->add_flag("--generate", *generate,
                "Generate a new private key in the slot. WARNING: This will overwrite the existing "
                "key in the slot")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return {sub, [generate](const Parsed& parsed) -> std::optional<Run> {
            // The parser lets a flag take a value ("--generate=yes", "--generate=true"); --generate
            // takes none, so that no script comes to depend on a value that means nothing.
            for (const auto& arg : parsed.args) {
              if (arg.starts_with("--generate=")) {
                parsed.app.exit(CLI::ArgumentMismatch::FlagOverride("--generate"), parsed.out,
                                parsed.err);
                return std::nullopt;
              }
            }
            return run_of(Cmd{*generate});
          }};
}

namespace {

json::Value keypair_document(const keys::Keypair& keypair) {
  const std::string key = keypair.public_key().to_string();
  // The name comes from the key string, not from the key bytes.
  const std::string name = animal_name::AnimalName::from_str(key).to_string();
  json::Value document = json::Value::object();
  document["key"] = key;
  document["name"] = name;
  return document;
}

}  // namespace

Error not_printed(const Error& error, const keys::PublicKey& key) {
  const std::string text = key.to_string();
  // The name comes from the key string, not from the key bytes.
  const std::string name = animal_name::AnimalName::from_str(text).to_string();
  std::vector<std::string> causes{
      fmt::format(R"(the key pair was not printed: key "{}", name "{}")", text, name)};
  for (auto& cause : error.causes()) causes.push_back(std::move(cause));
  return Error::chain(error.kind(), error.message(), causes);
}

Result<void> print_keypair(const keys::Keypair& keypair) {
  auto printed = print_json(keypair_document(keypair));
  if (printed) return printed;
  // The key may have been made just now: it must reach the station some way.
  return fail(not_printed(printed.error(), keypair.public_key()));
}

Result<void> Cmd::run(const Device& device) const {
  // The key pair is released (its secret wiped) when it leaves this scope.
  const auto keypair = device.get_keypair(generate);
  if (!keypair) return fail(keypair.error());
  return print_keypair(*keypair);
}

}  // namespace tarnwick::cmd::key
