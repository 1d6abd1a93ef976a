/*
 * Signs a message with the device's existing key pair and prints the key string and the hex
 * signature as JSON.
 */
#include "tarnwick/cmd/sign.hpp"

#include <CLI/CLI.hpp>
#include <hex/hex.hpp>
#include <memory>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/message_source.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::sign {

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand("sign", "Signs a message with the device's key pair");
  // The options write into this object during parsing, after add has returned, so the callback
  // shares ownership and copies the filled value into the command.
  auto message = std::make_shared<MessageSource>();
  MessageSource::add_options(*sub, message);
  return {sub, [message](const Parsed&) -> std::optional<Run> { return run_of(Cmd{*message}); }};
}

Result<void> Cmd::run(const Device& device) const {
  const auto bytes = message.read();
  // The message is read before the key pair is requested, so an unreadable message fails without
  // involving the device.
  if (!bytes) return fail(bytes.error());
  // The key pair is released (its secret wiped) when it leaves this scope.
  const auto keypair = device.get_existing_keypair();
  if (!keypair) return fail(keypair.error());
  const auto signature = keypair->sign(*bytes);
  if (!signature) return fail(Error::from(signature.error()));
  json::Value doc = json::Value::object();
  doc["key"] = keypair->public_key().to_string();
  doc["signature"] = hex::encode(*signature);
  return print_json(doc);
}

}  // namespace tarnwick::cmd::sign
