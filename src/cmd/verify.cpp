#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/message_source.hpp"
#include "tarnwick/cmd/print_json.hpp"
#include "tarnwick/hex.hpp"

namespace tarnwick::cmd::verify {

struct Cmd {
  std::string key;        // key string
  std::string signature;  // hex, as sign prints it
  MessageSource message;
  // Needs no device. Prints {"key": key string, "valid": true}. A signature that does not verify
  // is the error "signature does not verify"; a key string that does not read is "--key is not a
  // key string" caused by the key layer's decoding error; then the hex and message errors.
  Result<void> run() const;
};

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand(
      "verify", "Checks a signature against a key string; no device is opened");
  auto cmd = std::make_shared<Cmd>();
  sub->add_option("--key", cmd->key, "The key string of the key that made the signature")
      ->type_name("<key>")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  sub->add_option("--signature", cmd->signature, "The signature as sign prints it (hex)")
      ->type_name("<hex>")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  auto message = std::make_shared<MessageSource>();
  MessageSource::add_options(*sub, message);
  // A station checks a unit's proof without a chip of its own, so no device is looked at.
  return {sub, [cmd, message](const Parsed&) -> std::optional<std::variant<Run, RunWithoutDevice>> {
            Cmd chosen = *cmd;
            chosen.message = *message;
            return RunWithoutDevice([chosen](const auto&) { return chosen.run(); });
          }};
}

Result<void> Cmd::run() const {
  const auto public_key = keys::PublicKey::from_string(key);
  if (!public_key)
    return fail(
        Error(Error::Kind::Usage, "--key is not a key string", Error::from(public_key.error())));
  const auto signature_bytes = read_hex(signature, "--signature");
  if (!signature_bytes) return fail(signature_bytes.error());
  const auto bytes = message.read();
  if (!bytes) return fail(bytes.error());
  // Why it failed (a DER or length fault, or the equation) makes no difference to a station: the
  // unit did not prove this key.
  if (!public_key->verify(*bytes, *signature_bytes))
    return fail(Error::Kind::BadSignature, "signature does not verify");
  json::Value doc = json::Value::object();
  doc["key"] = public_key->to_string();
  doc["valid"] = true;
  return print_json(doc);
}

}  // namespace tarnwick::cmd::verify
