/*
 * Looks for chips on I2C buses and named serial ports, and for TPM nodes, then prints one JSON
 * document of what was found and what went wrong. The parser callback builds a finished Cmd and
 * wraps it in a RunWithoutDevice, so it is handed a System rather than a Device. Cmd::run gathers
 * the outcome of each place and node, failures included, and document() sorts them into chips,
 * tpms and problems. A place where nothing answers is therefore an entry in the output and not a
 * failed command.
 */
#include "tarnwick/device/detect.hpp"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <hex/hex.hpp>
#include <memory>
#include <secure_element/system.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/print_json.hpp"
#include "tarnwick/device/bus_address.hpp"
#include "tarnwick/device/tpm.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick::cmd::detect {

struct Cmd {
  std::vector<std::uint16_t> addresses;   // --address, besides 96
  std::vector<std::string> serial_ports;  // --serial, as paths (see detect::serial_port)
  // Looks at every place (see tarnwick::detect::places) through `system` and prints what it
  // found, after the problem that there is no I2C bus when there is none. Fails only when the
  // document cannot be printed.
  Result<void> run(const std::shared_ptr<secure_element::System>& system) const;
};

// One place's outcome, in the document's "chips" or "problems".
struct Finding {
  // Also holds all_i2c_buses, for the problem that there is no bus at all.
  std::string device;
  // A value goes to "chips", even one whose state is Unsupported; an error goes to "problems".
  Result<ecc::Status> status;
};

// A TPM node's outcome, in "tpms" or "problems".
struct TpmFinding {
  std::string device;
  Result<tpm2::Detected> detected;
};

namespace {

// {"chips": [{"device", "part", "revision", "serial", "state"}...],
//  "tpms": [{"device", "manufacturer", "handle", "state"}...] (only where TPM nodes exist),
//  "problems": [{"device", "kind", "error"}...]}, in the order of the findings.
json::Record document(const std::vector<Finding>& findings,
                      const std::vector<TpmFinding>& tpm_findings = {}) {
  json::Record chips = json::Record::array();
  // Shared by both loops below, so the problems of chips come before those of TPM nodes.
  json::Record problems = json::Record::array();
  for (const auto& f : findings) {
    if (f.status) {
      json::Record chip = json::Record::object();
      chip["device"] = f.device;
      const auto part = ecc::part_name(f.status->revision);
      // A revision without a known part name gives null, so the field is there for every chip
      // listed.
      chip["part"] = part ? json::Record(std::string(*part)) : json::Record(nullptr);
      chip["revision"] = hex::encode(f.status->revision);
      // Another part's serial number is not where a 608 keeps it.
      if (f.status->state != ecc::ChipState::Unsupported)
        chip["serial"] = hex::encode(f.status->serial);
      chip["state"] = std::string(ecc::to_string(f.status->state));
      chips.push_back(std::move(chip));
    } else {
      json::Record problem = json::Record::object();
      problem["device"] = f.device;
      problem["kind"] = std::string(error_kind::name(f.status.error().kind()));
      problem["error"] = f.status.error().one_line();
      problems.push_back(std::move(problem));
    }
  }
  json::Record doc = json::Record::object();
  doc["chips"] = std::move(chips);
  // Only where the machine has TPM nodes, so that a document of chips alone keeps its shape.
  if (!tpm_findings.empty()) {
    // With one TPM node whose probe failed, this array stays empty and is still written as "tpms":
    // [], with the reason under "problems".
    json::Record tpms = json::Record::array();
    for (const auto& f : tpm_findings) {
      if (f.detected) {
        json::Record tpm = json::Record::object();
        tpm["device"] = f.device;
        tpm["manufacturer"] = json::lossy_utf8(f.detected->manufacturer);
        // The handle printed is the constant default_handle, not something taken from the finding.
        tpm["handle"] = tpm2::handle_text(tpm2::default_handle);
        tpm["state"] = std::string(tpm2::to_string(f.detected->state));
        tpms.push_back(std::move(tpm));
      } else {
        json::Record problem = json::Record::object();
        problem["device"] = f.device;
        problem["kind"] = std::string(error_kind::name(f.detected.error().kind()));
        problem["error"] = f.detected.error().one_line();
        problems.push_back(std::move(problem));
      }
    }
    doc["tpms"] = std::move(tpms);
  }
  // Moved into the document last, because the TPM loop may still add to it.
  doc["problems"] = std::move(problems);
  return doc;
}

}  // namespace

Result<void> Cmd::run(const std::shared_ptr<secure_element::System>& system) const {
  std::vector<Finding> findings;
  const auto places =
      tarnwick::detect::places(tarnwick::detect::device_root(), addresses, serial_ports);
  // The buses come first; without one, that is the first thing to know.
  if (auto none = tarnwick::detect::no_i2c_bus(places)) {
    findings.push_back({std::string(tarnwick::detect::all_i2c_buses), fail(std::move(*none))});
  }
  for (const auto& place : places) {
    // A failed probe is kept as a finding, so the remaining places are still looked at.
    findings.push_back({place.device, tarnwick::detect::probe(place, system)});
  }
  std::vector<TpmFinding> tpm_findings;
  const auto root = tarnwick::detect::device_root();
  for (const auto& url : tpm2::tpm_nodes(root))
    tpm_findings.push_back({url, tpm2::probe(root, url, ::tpm::linux_system())});
  return print_json(document(findings, tpm_findings));
}

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand(
      "detect",
      "Look for chips on every I2C bus and on the serial ports given; no device is opened",
      "Look for chips on every I2C bus and on the serial ports given; --device is not used.\n\n"
      "The I2C buses are the nodes /dev/i2c-<n>, in number order; on each, the chip is looked for "
      "at address 96 and at every --address. A serial port is looked at only when named with "
      "--serial: a modem or a console must not get wake pulses. Each place gets a wake and a read "
      "of the reply; only a chip that answers as the chip does is sent Info and the reads its "
      "state needs, and nothing is written. A node that another process holds is skipped at once. "
      "Prints the chips found and, for every other place, why nothing was found there (with no "
      "/dev/i2c-<n> node at all, first that there is no I2C bus); the exit status is 0 whatever "
      "was found. Where the machine has TPM nodes (/dev/tpmrm<n>, /dev/tpm<n>), each is listed "
      "under \"tpms\" with its manufacturer and what the default handle holds.");
  // Option parsing writes into these two objects after add() has returned; the callback shares
  // them and keeps them alive.
  auto cmd = std::make_shared<Cmd>();
  auto addresses = std::make_shared<std::vector<std::string>>();
  // One value per --address: without allow_extra_args(false) a vector option would also take the
  // words that follow it.
  sub->add_option("--address", *addresses,
                  "Also look at this 7-bit bus address, in decimal as in a device URL (53 for a "
                  "chip at 0x35); repeatable")
      ->type_name("<address>")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // A validator reports success as an empty string. It checks the text without changing
            // it, so the callback parses it again.
            const auto address = bus_address(text);
            return address ? std::string() : address.error().message();
          },
          "", "bus address"));
  sub->add_option("--serial", cmd->serial_ports,
                  "Also look on this serial port for a chip on the single-wire link: its path "
                  "(/dev/ttyS1) or its device URL (ecc://ttyS1); repeatable")
      ->type_name("<port>")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            const auto port = tarnwick::detect::serial_port(text);
            return port ? std::string() : port.error().message();
          },
          "", "serial port"));
  return {sub,
          [cmd, addresses](const Parsed&) -> std::optional<std::variant<Run, RunWithoutDevice>> {
            // Changes go to a copy, which leaves the option values as parsed.
            Cmd chosen = *cmd;
            // Dereferencing without a check relies on the validator having accepted the same text
            // at parse time: "--address 53" adds the number 53.
            for (const auto& text : *addresses) chosen.addresses.push_back(*bus_address(text));
            // The same holds for the ports; each is replaced by its path, which is the form Cmd
            // holds.
            for (auto& port : chosen.serial_ports) port = *tarnwick::detect::serial_port(port);
            // Captured by value, since the run happens after this callback has returned.
            return RunWithoutDevice([chosen](const auto& system) { return chosen.run(system); });
          }};
}

}  // namespace tarnwick::cmd::detect
