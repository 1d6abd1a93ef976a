/*
 * Asks the device for its status and prints it as a JSON object whose shape depends on the kind of
 * device. The status is a variant: document picks the builder for the alternative it holds, and
 * run prints the result. Chips and key files are described here, while the TPM form comes from its
 * own to_record. Key names in the chip and key file forms both go through name_of, so one key gets
 * one name in either.
 */
#include "tarnwick/cmd/status.hpp"

#include <CLI/CLI.hpp>
#include <animal_name/animal_name.hpp>
#include <fmt/format.h>
#include <hex/hex.hpp>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::status {

namespace {

json::Record name_of(const keys::PublicKey& key) {
  // The name comes from the key string, not from the key bytes.
  return animal_name::AnimalName::from_str(key.to_string()).to_string();
}

// Members are added from the least to the most dependent on the chip model: state, revision and
// part suit any chip, and the rest needs a zone laid out as expected.
json::Record chip_document(const ecc::Status& status) {
  json::Record record = json::Record::object();
  record["state"] = std::string(ecc::to_string(status.state));
  record["revision"] = hex::encode(status.revision);
  const auto part = ecc::part_name(status.revision);
  // A revision with no known part name gives null rather than leaving the member out.
  record["part"] = part ? json::Record(std::string(*part)) : json::Record(nullptr);
  // Another part's zones were not read: no field of a 608's layout is shown for it.
  if (status.state == ecc::ChipState::Unsupported) return record;
  record["serial"] = hex::encode(status.serial);
  const auto& zone = status.zone;
  json::Record zones = json::Record::array();
  // The order of this list is the order of the array in the output: the configuration zone first,
  // then the data zone.
  for (const auto which : {secure_element::Zone::Config, secure_element::Zone::Data}) {
    zones.push_back(ecc::to_record(ecc::ZoneConfig{which, zone.locked(which)}));
  }
  record["zones"] = std::move(zones);
  record["i2c_address"] = zone.i2c_address();
  record["watchdog"] = zone.long_watchdog() ? "13 s" : "1.3 s";
  // The width of 4 counts the "0x" prefix, so a divider of 5 is shown as 0x05.
  record["clock_divider"] = fmt::format("{:#04x}", zone.clock_divider());
  record["slots_as_provisioned"] = zone.slots_as_provisioned();
  // Without a key both "key" and "name" are null, so a reader finds the same members in either
  // case.
  record["key"] = status.key ? json::Record(status.key->to_string()) : json::Record(nullptr);
  record["name"] = status.key ? name_of(*status.key) : json::Record(nullptr);
  return record;
}

json::Record key_file_document(const file::Status& status) {
  json::Record record = json::Record::object();
  // An absent key file is a normal status and not an error; its record holds the state alone,
  // unlike a chip's null members.
  if (!status.key) {
    record["state"] = "absent";
    return record;
  }
  record["state"] = "key";
  record["key"] = status.key->to_string();
  record["name"] = name_of(*status.key);
  record["key_type"] = status.key_type;
  return record;
}

}  // namespace

json::Record document(const Status& status) {
  // std::visit needs an overload for each alternative, so adding a kind of device to Status
  // without one here fails to compile.
  struct Visitor {
    json::Record operator()(const ecc::Status& s) const { return chip_document(s); }
    json::Record operator()(const file::Status& s) const { return key_file_document(s); }
    json::Record operator()(const tpm2::Status& s) const { return tpm2::to_record(s); }
  };
  return std::visit(Visitor{}, status);
}

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand(
      "status", "Show what the device is and how far it has come, changing nothing",
      "Show what the device is and how far it has come, changing nothing.\n\nA chip's state is "
      "blank, configured (provision finishes it), provisioned, locked-without-key (key --generate "
      "finishes it), uncompactable-key (the slot's key has no compact form, as a cut or failed key "
      "generation leaves it; key --generate or provision replaces it), foreign (locked with other "
      "configuration words; provision refuses it) or "
      "unsupported (the Info revision is not an ECC608's; only the revision is shown). A "
      "key file's state is absent or key. Nothing is written, locked, generated or created.");
  return {sub, [](const Parsed&) -> std::optional<Run> { return run_of(Cmd{}); }};
}

Result<void> Cmd::run(const Device& device) const {
  const auto status = device.get_status();
  if (!status) return fail(status.error());
  return print_json(document(*status));
}

}  // namespace tarnwick::cmd::status
