#include <CLI/CLI.hpp>
#include <keys/certification_request.hpp>
#include <memory>
#include <string>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/key.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::csr {

struct Cmd {
  std::string subject;  // "CN=gw-0042,O=Example Ltd,C=DE" (keys::Subject)
  // Reads the subject first (its SubjectError when it does not), then prints
  // {"csr": PEM text, "key": key string}: a PKCS#10 request for the key pair the device holds
  // (key::existing_keypair), signed by it.
  Result<void> run(const Device& device) const;
};

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand(
      "csr", "Prints a certificate signing request (PKCS#10) for the device's key, signed by it");
  auto subject = std::make_shared<std::string>();
  sub->add_option("--subject", *subject,
                  "The subject, e.g. CN=gw-0042,O=Example Ltd,C=DE (attributes CN, O, OU, C, L, "
                  "ST, serialNumber; a comma inside a value is written \\,)")
      ->type_name("<subject>")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return {sub, [subject](const Parsed&) -> std::optional<Run> { return run_of(Cmd{*subject}); }};
}

Result<void> Cmd::run(const Device& device) const {
  const auto parsed = keys::Subject::parse(subject);
  if (!parsed) return fail(Error::from(parsed.error()));
  // The key pair is released (its secret wiped) when it leaves this scope.
  const auto keypair = key::existing_keypair(device);
  if (!keypair) return fail(keypair.error());
  // A chip key pair signs the SHA-256 digest of the request information in its slot.
  const auto request = keys::certification_request(*parsed, *keypair);
  if (!request) return fail(Error::from(request.error()));
  json::Value doc = json::Value::object();
  doc["csr"] = keys::certification_request_pem(*request);
  doc["key"] = keypair->public_key().to_string();
  return print_json(doc);
}

}  // namespace tarnwick::cmd::csr
