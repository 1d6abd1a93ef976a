#include "tarnwick/device/ecc.hpp"

#include <fmt/format.h>

#include <keys/ecc608.hpp>
#include <trace/trace.hpp>

#include "tarnwick/device/bus_address.hpp"
#include "tarnwick/device/config_words.hpp"
#include "tarnwick/device/device.hpp"
#include "tarnwick/device/device_nodes.hpp"
#include "tarnwick/device/part.hpp"
#include "tarnwick/output.hpp"

namespace tarnwick::ecc {

namespace {

constexpr int max_key_attempts = 6;

template <class T>
Result<T> from_driver(secure_element::Result<T>&& r) {
  if (!r) return fail(Error::from(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The chip has slots 0 to 15. A higher one is refused before the chip is asked anything: a
// provisioning run would otherwise write and lock the configuration for good before GenKey
// refused the slot.
Result<void> check_slot(std::uint8_t slot) {
  if (slot > secure_element::max_slot)
    return fail(Error::from(secure_element::Error::invalid_address()));
  return {};
}

// A public key read from a slot that does not decode (no key yet, or not a compactable one) is
// the chip's answer, not a key file's fault; the chip's own errors keep the driver's kind.
Error from_slot_key(const keys::Error& e) {
  const auto kind =
      e.kind() == keys::Error::Kind::Ecc608 ? keys::kind_of(e) : Error::Kind::ChipRefused;
  return Error::chain(kind, e.message(), e.causes());
}

std::string signature_line(std::span<const std::uint8_t> der) {
  std::string line = "[";
  for (std::size_t i = 0; i < der.size(); ++i) {
    if (i != 0) line += ", ";
    line += std::to_string(der[i]);
  }
  line += "]\n";
  return line;
}

}  // namespace

std::string serialize_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

json::Record to_record(const Info& info) {
  json::Record record = json::Record::object();
  record["info"] = serialize_bytes(info.info);
  record["serial"] = serialize_bytes(info.serial);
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
  auto slot_key = chip->with_ecc([this](secure_element::Ecc& ecc) {
    return keys::ecc608::Keypair::from_ecc_slot(chip, ecc, keys::Network::Main, slot);
  });
  if (!slot_key) return fail(from_slot_key(slot_key.error()));
  const keys::Keypair keypair(std::move(*slot_key));
  std::uint8_t n = 1;
  for (std::uint32_t made = 0; !count || made < *count; ++made) {
    const std::uint8_t message[] = {0x01, 0x02, n};
    const auto signature = keypair.sign(message);
    if (!signature) return fail(Error::from(signature.error()));
    if (auto ok = keypair.public_key().verify(message, *signature); !ok)
      return fail(Error::from(ok.error()));
    if (auto written = write_output(signature_line(*signature)); !written)
      return fail(written.error());
    ++n;  // wraps from 255 to 0
  }
  return pass("ok");
}

Result<Target> Target::from_url(const Uri& url) {
  const auto args = DeviceArgs::from_uri(url);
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

namespace {

// The slot's key, when the chip has one there that a key string can name. The chip refuses
// (ExecError) where no key can be read; other failures end the status.
Result<std::optional<keys::PublicKey>> slot_key(secure_element::Ecc& ecc, std::uint8_t slot) {
  auto answer = ecc.genkey(secure_element::GenKeyMode::Public, slot);
  if (!answer) {
    const auto& e = answer.error();
    if (e.kind() == secure_element::Error::Kind::Ecc &&
        e.ecc_error().kind() == secure_element::EccError::Kind::ExecError) {
      return std::nullopt;
    }
    return fail(Error::from(e));
  }
  // 0x04 || X || Y: an uncompressed point, refused when it is not the compactable one.
  std::vector<std::uint8_t> encoded{0x04};
  encoded.insert(encoded.end(), answer->begin(), answer->end());
  auto key = keys::ecc_compact::PublicKey::from_bytes(encoded);
  if (!key) return std::nullopt;
  return keys::PublicKey(keys::Network::Main, std::move(*key));
}

}  // namespace

Result<Status> Device::get_status() const {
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
    // The serial number is split around the revision bytes 4-7.
    std::vector<std::uint8_t> serial(zone->begin(), zone->begin() + 4);
    serial.insert(serial.end(), zone->begin() + 8, zone->begin() + 13);
    std::optional<keys::PublicKey> key;
    if (data_locked(*zone)) {
      auto found = slot_key(ecc, slot());
      if (!found) return fail(found.error());
      key = std::move(*found);
    }
    const ChipState state = chip_state(*zone, key.has_value());
    trace::line("device", "chip state {}", to_string(state));
    return Status{state, std::move(*revision), std::move(serial), *zone, std::move(key)};
  });
}

Result<keys::Keypair> generate_compact_key_in_slot(
    const std::shared_ptr<keys::ecc608::EccHandle>& chip, secure_element::Ecc& held,
    std::uint8_t slot) {
  std::optional<keys::Error> last;
  for (int attempt = 0; attempt < max_key_attempts; ++attempt) {
    trace::line("provision", "key generation attempt {}/{} in slot {}", attempt + 1,
                max_key_attempts, slot);
    // The chip answers GenKey with the new key's public point: no second command to read it.
    const auto generated = held.genkey(secure_element::GenKeyMode::Private, slot);
    if (!generated) return fail(Error::from(generated.error()));
    auto keypair =
        keys::ecc608::Keypair::from_public_key(chip, keys::Network::Main, slot, *generated);
    if (keypair) return keys::Keypair(std::move(*keypair));
    if (trace::on())
      trace::line("provision", "key in slot {} refused: {}", slot,
                  Error::from(keypair.error()).one_line());
    last = std::move(keypair.error());
  }
  return fail(from_slot_key(*last));
}

Result<keys::Keypair> Device::get_keypair(bool create) const {
  if (auto ok = check_slot(slot()); !ok) return fail(ok.error());
  return chip_->with_ecc([this, create](secure_element::Ecc& ecc) -> Result<keys::Keypair> {
    if (create) {
      if (auto part = identify_part(ecc); !part) return fail(part.error());
      return generate_compact_key_in_slot(chip_, ecc, slot());
    }
    auto keypair = keys::ecc608::Keypair::from_ecc_slot(chip_, ecc, keys::Network::Main, slot());
    if (!keypair) return fail(from_slot_key(keypair.error()));
    return keys::Keypair(std::move(*keypair));
  });
}

namespace {

// A slot's configuration word as the configuration zone holds it (first byte high).
std::uint16_t word_in_zone(const ConfigZone& zone, const secure_element::WordLocation& location) {
  const std::size_t offset = location.address.word * 4U + (location.second_half ? 2U : 0U);
  return static_cast<std::uint16_t>((zone[offset] << 8) | zone[offset + 1]);
}

// Brings the configuration zone, read as `zone`, to the target image, checks it and locks it
// with its CRC. `locked`: both zones are locked already, and the chip refuses the first write.
Result<void> configure(secure_element::Ecc& ecc, const ConfigZone& zone, bool locked) {
  const auto target = target_image(zone);
  for (const auto& write : locked ? word_writes(target) : image_writes(zone, target)) {
    const auto address = secure_element::Address::config(write.word);
    if (auto written = from_driver(ecc.write(address, write.bytes)); !written) return written;
    trace::line("provision", "config word {} written, {} bytes", write.word, write.bytes.size());
  }
  // A write the chip acknowledged without storing must not be locked in for good.
  const auto written = from_driver(ecc.read_config_zone());
  if (!written) return fail(written.error());
  if (const auto difference = first_word_difference(*written)) {
    return fail(Error::Kind::VerifyFailed,
                fmt::format("configuration check failed: {} after writing; the configuration "
                            "zone was not locked",
                            difference->describe()));
  }
  trace::line("provision", "all 16 slots' configuration words read back and verified");
  // The chip locks only a zone whose CRC is that of the bytes just verified: a zone that changed
  // since is never locked for good.
  const auto crc = secure_element::crc(*written);
  const auto locked_config = ecc.lock_config(crc);
  if (!locked_config) {
    const auto& error = locked_config.error();
    const bool refused = error.kind() == secure_element::Error::Kind::Ecc &&
                         error.ecc_error().kind() == secure_element::EccError::Kind::ExecError;
    if (refused) {
      // The chip's refusal of the CRC means the zone changed after the check: the check failed.
      return fail(Error(Error::Kind::VerifyFailed,
                        fmt::format("the chip refused to lock the configuration zone: it no longer "
                                    "holds the configuration read back and verified (CRC "
                                    "0x{:04x}); the configuration zone was not locked",
                                    crc),
                        Error::from(error)));
    }
    return fail(Error::from(error));
  }
  trace::line("provision", "config zone locked, CRC 0x{:04x}", crc);
  return {};
}

}  // namespace

std::optional<WordDifference> first_word_difference(const ConfigZone& zone) {
  const auto slot_config = secure_element::SlotConfig::default_value().value();
  const auto key_config = secure_element::KeyConfig::default_value().value();
  for (std::uint8_t s = 0; s <= secure_element::max_slot; ++s) {
    const auto found_slot = word_in_zone(zone, *secure_element::SlotConfig::location(s));
    if (found_slot != slot_config) return WordDifference{s, "slot", found_slot, slot_config};
    const auto found_key = word_in_zone(zone, *secure_element::KeyConfig::location(s));
    if (found_key != key_config) return WordDifference{s, "key", found_key, key_config};
  }
  return std::nullopt;
}

std::string WordDifference::describe() const {
  return fmt::format("slot {} {} configuration word is 0x{:04x}, not 0x{:04x}", slot, word, found,
                     wanted);
}

Result<keys::Keypair> Device::provision() const {
  using secure_element::Zone;
  if (auto ok = check_slot(slot()); !ok) return fail(ok.error());
  // One claim of the chip for the whole run: another process must not write, lock or generate a
  // key between our steps (its key would be replaced by ours, or ours by its, with both printed).
  return chip_->with_ecc([this](secure_element::Ecc& ecc) -> Result<keys::Keypair> {
    if (auto part = identify_part(ecc); !part) return fail(part.error());
    const auto zone = from_driver(ecc.read_config_zone());
    if (!zone) return fail(zone.error());
    const bool config_locked = secure_element::locked_in(*zone, Zone::Config);
    const bool data_locked = secure_element::locked_in(*zone, Zone::Data);
    trace::line("provision", "zones read: config {}, data {}",
                config_locked ? "locked" : "unlocked", data_locked ? "locked" : "unlocked");

    if (config_locked && !data_locked) {
      // An earlier run stopped after the configuration lock. Finish it only if it was ours: the
      // words can no longer change, and a key in a slot we did not configure would be wrong.
      if (const auto difference = first_word_difference(*zone)) {
        return fail(
            Error::Kind::LockedForeign,
            fmt::format(
                "the configuration zone is locked with other configuration words ({}); nothing was "
                "written, locked or generated",
                difference->describe()));
      }
      trace::line("provision", "config zone already locked with these words: resuming");
    } else if (auto configured = configure(ecc, *zone, config_locked); !configured) {
      return fail(configured.error());
    }
    if (auto locked = from_driver(ecc.set_locked(Zone::Data)); !locked) return fail(locked.error());
    trace::line("provision", "data zone locked");
    return generate_compact_key_in_slot(chip_, ecc, slot());
  });
}

Result<ZoneConfig> Device::get_zone_config(secure_element::Zone zone) const {
  auto locked = chip_->with_ecc([zone](secure_element::Ecc& ecc) { return ecc.get_locked(zone); });
  if (!locked) return fail(Error::from(locked.error()));
  trace::line("device", "{} zone {}", secure_element::to_string(zone),
              *locked ? "locked" : "unlocked");
  return ZoneConfig{zone, *locked};
}

Result<Config> Device::get_config() const {
  if (auto ok = check_slot(slot()); !ok) return fail(ok.error());
  auto slot_config =
      chip_->with_ecc([this](secure_element::Ecc& ecc) { return ecc.get_slot_config(slot()); });
  if (!slot_config) return fail(Error::from(slot_config.error()));
  auto key_config =
      chip_->with_ecc([this](secure_element::Ecc& ecc) { return ecc.get_key_config(slot()); });
  if (!key_config) return fail(Error::from(key_config.error()));
  std::vector<ZoneConfig> zones;
  for (const auto zone : {secure_element::Zone::Config, secure_element::Zone::Data}) {
    auto z = get_zone_config(zone);
    if (!z) return fail(z.error());
    zones.push_back(*z);
  }
  return Config{*key_config, *slot_config, std::move(zones)};
}

Result<std::vector<Test>> Device::get_tests(std::optional<std::uint32_t> count) const {
  if (auto ok = check_slot(slot()); !ok) return fail(ok.error());
  return std::vector<Test>{Test{chip_, slot(), count}};
}

}  // namespace tarnwick::ecc
