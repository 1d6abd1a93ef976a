/*
 * Reads the public key of the device's existing key pair and prints it as one JSON object. If the
 * pair cannot be obtained, the device's error is returned and nothing is printed.
 */
#include "tarnwick/cmd/pubkey.hpp"

#include <animal_name/animal_name.hpp>
#include <keys/public_key.hpp>
#include <keys/public_key_info.hpp>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick::cmd::pubkey {

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand(
      "pubkey",
      "Prints the public key of the device's key pair as PEM (SubjectPublicKeyInfo), with its key "
      "string and name");
  return {sub, [](const Parsed&) -> std::optional<Run> { return run_of(Cmd{}); }};
}

namespace {

json::Value document(const keys::PublicKey& key) {
  const std::string text = key.to_string();
  json::Value doc = json::Value::object();
  doc["key"] = text;
  // The name is derived from the same string that is stored under "key", so the two members always
  // describe one key.
  doc["name"] = animal_name::AnimalName::from_str(text).to_string();
  doc["pem"] = keys::public_key_pem(key);
  return doc;
}

}  // namespace

Result<void> Cmd::run(const Device& device) const {
  const auto keypair = device.get_existing_keypair();
  if (!keypair) return fail(keypair.error());
  return print_json(document(keypair->public_key()));
}

}  // namespace tarnwick::cmd::pubkey
