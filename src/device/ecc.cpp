/*
 * Works with one slot of a secure-element chip: reads its identity, state, configuration and key,
 * makes a new key, and runs a signing test. Target::from_url turns a URL into node, address and
 * slot, and Device::open gets a chip handle for them. Device's methods reach the driver through
 * that handle's with_ecc, and a Test carries the handle on to sign later. What they return is
 * plain data, which the to_record overloads turn into JSON.
 */
#include "tarnwick/device/ecc.hpp"

#include <fmt/format.h>

#include <hex/hex.hpp>
#include <keys/ecc608.hpp>
#include <trace/trace.hpp>

#include "tarnwick/device/bus_address.hpp"
#include "tarnwick/device/config_words.hpp"
#include "tarnwick/device/device.hpp"
#include "tarnwick/device/device_nodes.hpp"
#include "tarnwick/device/part.hpp"
#include "tarnwick/output.hpp"
#include "ecc_steps.hpp"

namespace tarnwick::ecc {

using namespace steps;

json::Record to_record(const Info& info) {
  json::Record record = json::Record::object();
  record["info"] = hex::encode(info.info);
  record["serial"] = hex::encode(info.serial);
  return record;
}

json::Record to_record(const ZoneConfig& zone) {
  json::Record record = json::Record::object();
  record["zone"] = std::string(secure_element::to_string(zone.zone));
  record["locked"] = zone.locked;
  return record;
}

json::Record to_record(const Config& config) {
  json::Record record = json::Record::object();
  record["key_config"] = to_record(config.key_config);
  record["slot_config"] = to_record(config.slot_config);
  json::Record zones = json::Record::array();
  for (const auto& z : config.zones) zones.push_back(to_record(z));
  record["zones"] = std::move(zones);
  return record;
}

std::string Test::name() const {
  return fmt::format("sign({})", slot);
}

Result<TestOutcome> Test::run() const {
  // Only the key lookup runs inside with_ecc; the signing below goes through the key pair after
  // that call has returned.
  auto slot_key = chip->with_ecc([this](secure_element::Ecc& ecc) -> Result<keys::Keypair> {
    // Before the data lock the slot keeps no key: nothing that makes or reads one is sent.
    if (auto provisioned = require_data_lock(ecc, Reading::Key); !provisioned)
      return fail(provisioned.error());
    return read_slot_keypair(chip, ecc, slot);
  });
  if (!slot_key) return fail(slot_key.error());
  const keys::Keypair& keypair = *slot_key;
  std::uint8_t n = 1;
  // Without a count the loop ends only on a failure. A count of 3 signs 01 02 01, 01 02 02 and 01
  // 02 03; a count of 0 signs nothing and still passes.
  for (std::uint32_t made = 0; !count || made < *count; ++made) {
    const std::uint8_t message[] = {0x01, 0x02, n};
    const auto signature = keypair.sign(message);
    if (!signature) return fail(Error::from(signature.error()));
    if (auto ok = keypair.public_key().verify(message, *signature); !ok)
      return fail(Error::from(ok.error()));
    // A signature is written out only once it has verified against the slot's own public key, and
    // a failed write ends the test.
    if (auto written = write_output(signature_line(*signature)); !written)
      return fail(written.error());
    ++n;  // wraps from 255 to 0
  }
  return pass("ok");
}

Result<Target> Target::from_url(const Uri& url) {
  const auto args = QueryParameters::from_uri(url);
  const auto address = bus_address(url.port());
  if (!address) return fail(address.error());
  const auto slot = args.get("slot", 0);
  if (!slot) return fail(slot.error());
  const auto host = url.host();
  if (!host || host->empty()) return fail(Error::Kind::Usage, "missing ecc device path");
  return Target{"/dev/" + std::string(*host), *address, *slot};
}

Result<Device> Device::open(Target target, std::shared_ptr<secure_element::System> system) {
  auto chip = keys::ecc608::EccHandle::open(json::lossy_utf8(target.path), target.address,
                                            std::move(system));
  if (!chip) {
    // The target is still whole here, since it is moved only after the open has succeeded.
    if (trace::on()) trace_open_failure(target.path, Error::from(chip.error()));
    return fail(Error::from(chip.error()));
  }
  return Device(std::move(target), std::move(*chip));
}

Result<Info> Device::get_info() const {
  return chip_->with_ecc([](secure_element::Ecc& ecc) -> Result<Info> {
    auto info = from_driver(ecc.get_info());
    if (!info) return fail(info.error());
    auto serial = from_driver(ecc.get_serial());
    if (!serial) return fail(serial.error());
    return Info{std::move(*info), std::move(*serial)};
  });
}

Result<Status> Device::get_status() const {
  // Checked before the chip is asked anything, so a slot above the limit fails even on a chip
  // whose part or lock state would have ended the query early.
  if (auto ok = check_slot(slot()); !ok) return fail(ok.error());
  return chip_->with_ecc([this](secure_element::Ecc& ecc) -> Result<Status> {
    auto revision = from_driver(ecc.get_info());
    if (!revision) return fail(revision.error());
    if (!check_part(*revision)) {
      // Another part's zones hold other fields where a 608 keeps its serial and locks.
      trace::line("device", "chip state {}", to_string(ChipState::Unsupported));
      return Status{ChipState::Unsupported, std::move(*revision), {}, {}, std::nullopt};
    }
    const auto zone = from_driver(ecc.read_config_zone());
    if (!zone) return fail(zone.error());
    // While the data zone is unlocked the slot is not read, and chip_state is told that it holds
    // nothing.
    SlotKey slot_key{SlotHolds::Nothing, std::nullopt};
    if (zone->locked(secure_element::Zone::Data)) {
      auto found = read_slot_key(ecc, slot());
      if (!found) return fail(found.error());
      slot_key = std::move(*found);
    }
    const ChipState state = chip_state(*zone, slot_key.holds);
    trace::line("device", "chip state {}", to_string(state));
    return Status{state, std::move(*revision), zone->serial(), *zone, std::move(slot_key.key)};
  });
}

// With create set, the part is identified, then the data lock is required, then a key is
// generated; this method does not look first for a key already in the slot. Without it, the lock
// is required and the present key is read.
Result<keys::Keypair> Device::get_keypair(bool create) const {
  if (auto ok = check_slot(slot()); !ok) return fail(ok.error());
  return chip_->with_ecc([this, create](secure_element::Ecc& ecc) -> Result<keys::Keypair> {
    if (create) {
      // Only an ECC608 gets a key: another part's zones mean something else.
      if (auto part = identify_part(ecc); !part) return fail(part.error());
    }
    // Before the data lock a key made or read here would not be the unit's: provision makes it.
    const auto reading = create ? Reading::Chip : Reading::Key;
    // Tells require_data_lock whether identify_part has already run in this call.
    const auto part = create ? Part::Identified : Part::Unknown;
    if (auto provisioned = require_data_lock(ecc, reading, part); !provisioned)
      return fail(provisioned.error());
    if (create) return generate_compact_key_in_slot(chip_, ecc, slot());
    return read_slot_keypair(chip_, ecc, slot());
  });
}

// Enters with_ecc itself, so get_config calls it from outside its own with_ecc calls.
Result<ZoneConfig> Device::get_zone_config(secure_element::Zone zone) const {
  auto locked = chip_->with_ecc([zone](secure_element::Ecc& ecc) { return ecc.get_locked(zone); });
  if (!locked) return fail(Error::from(locked.error()));
  trace::line("device", "{} zone {}", secure_element::to_string(zone),
              *locked ? "locked" : "unlocked");
  return ZoneConfig{zone, *locked};
}

// Reads the slot's two configuration words and then both lock states, each in its own with_ecc
// call. The first failure is returned, so a Config is never partly filled.
Result<Config> Device::get_config() const {
  if (auto ok = check_slot(slot()); !ok) return fail(ok.error());
  auto slot_config =
      chip_->with_ecc([this](secure_element::Ecc& ecc) { return ecc.get_slot_config(slot()); });
  if (!slot_config) return fail(Error::from(slot_config.error()));
  auto key_config =
      chip_->with_ecc([this](secure_element::Ecc& ecc) { return ecc.get_key_config(slot()); });
  if (!key_config) return fail(Error::from(key_config.error()));
  std::vector<ZoneConfig> zones;
  // This order, configuration zone before data zone, is also the order of the "zones" array in the
  // JSON record.
  for (const auto zone : {secure_element::Zone::Config, secure_element::Zone::Data}) {
    auto z = get_zone_config(zone);
    if (!z) return fail(z.error());
    zones.push_back(*z);
  }
  return Config{*key_config, *slot_config, std::move(zones)};
}

// Only the slot's range is checked here; the chip is first asked when the test runs. An empty
// count is passed on and means signing without end.
Result<std::vector<Test>> Device::get_tests(std::optional<std::uint32_t> count) const {
  if (auto ok = check_slot(slot()); !ok) return fail(ok.error());
  return std::vector<Test>{Test{chip_, slot(), count}};
}

}  // namespace tarnwick::ecc
