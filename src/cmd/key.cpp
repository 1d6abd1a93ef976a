#include <animal_name/animal_name.hpp>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::key {

json::Value keypair_document(const keys::Keypair& keypair) {
  const std::string key = keypair.public_key().to_string();
  // The name comes from the key string, not from the key bytes.
  const std::string name = animal_name::AnimalName::from_str(key).to_string();
  json::Value document = json::Value::object();
  document["key"] = key;
  document["name"] = name;
  return document;
}

Result<void> print_keypair(const keys::Keypair& keypair) {
  return print_json(keypair_document(keypair));
}

Result<void> Cmd::run(const Device& device) const {
  // The key pair is released (its secret wiped) when it leaves this scope.
  const auto keypair = device.get_keypair(generate);
  if (!keypair) return fail(keypair.error());
  return print_keypair(*keypair);
}

}  // namespace tarnwick::cmd::key
