#include "tarnwick/cmd/csr.hpp"

#include <CLI/CLI.hpp>
#include <keys/certification_request.hpp>
#include <memory>
#include <string>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::csr {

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
  const auto keypair = device.get_existing_keypair();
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
