// Provisioning a chip: its configuration written, checked and locked, the key made, and the data
// zone locked last, so that a locked data zone always holds a key this tool made. Also what a
// slot holds, told only from answers that leave no doubt.
#include <animal_name/animal_name.hpp>
#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <fmt/format.h>

#include <hex/hex.hpp>
#include <keys/ecc608.hpp>
#include <trace/trace.hpp>

#include "ecc_steps.hpp"
#include "tarnwick/device/config_words.hpp"
#include "tarnwick/device/ecc.hpp"
#include "tarnwick/device/part.hpp"

namespace tarnwick::ecc {

using namespace steps;

namespace {

constexpr int max_key_attempts = 6;

// An answer that does not settle whether the slot holds a key: its own lines first, then why the
// run stopped, with a kind that tells a station to run the command again.
Error unclear(const Error& answer, std::uint8_t slot) {
  auto causes = answer.causes();
  causes.push_back(fmt::format("whether slot {} holds a key is not clear from the chip's answer; "
                               "nothing was written, locked or generated",
                               slot));
  const auto kind = error_kind::retry(answer.kind()) ? answer.kind() : Error::Kind::NoAnswer;
  return Error::chain(kind, answer.message(), causes);
}

// Whether (x, y) is a point of P-256: a GenKey answer off the curve is no key the chip made.
bool on_p256(std::span<const std::uint8_t> xy) {
  try {
    static const Botan::EC_Group group("secp256r1");
    const Botan::BigInt x(xy.data(), 32);
    const Botan::BigInt y(xy.data() + 32, 32);
    if (x >= group.get_p() || y >= group.get_p()) return false;
    return group.point(x, y).on_the_curve();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Result<SlotKey> read_slot_key(secure_element::Ecc& held, std::uint8_t slot) {
  auto answer = held.genkey(secure_element::GenKeyMode::Public, slot);
  if (answer) {
    if (answer->size() != 64 || !on_p256(*answer)) {
      return fail(unclear(Error(Error::Kind::NoAnswer,
                                fmt::format("the chip answered the public-key read of slot {} "
                                            "with {} bytes that are no point of P-256",
                                            slot, answer->size())),
                          slot));
    }
    // 0x04 || X || Y: a point of the curve; the one that does not compact no key string names.
    std::vector<std::uint8_t> encoded{0x04};
    encoded.insert(encoded.end(), answer->begin(), answer->end());
    auto key = keys::ecc_compact::PublicKey::from_bytes(encoded);
    if (!key) {
      trace::line("device", "slot {} holds a key that is not compactable", slot);
      return SlotKey{SlotHolds::UncompactableKey, std::nullopt};
    }
    return SlotKey{SlotHolds::Key, keys::PublicKey(keys::Network::Main, std::move(*key))};
  }
  if (!refused(answer.error())) return fail(unclear(Error::from(answer.error()), slot));
  // The chip refused to compute a public key there: KeyValid must say the same.
  auto valid = held.key_valid(slot);
  if (!valid) return fail(unclear(Error::from(valid.error()), slot));
  if (*valid == std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00}) {
    trace::line("device", "slot {} holds no key (public-key read refused, KeyValid 0)", slot);
    return SlotKey{SlotHolds::Nothing, std::nullopt};
  }
  return fail(unclear(Error(Error::Kind::NoAnswer,
                            fmt::format("the chip refused the public-key read of slot {}, but "
                                        "KeyValid answered {}",
                                        slot, hex::encode(*valid))),
                      slot));
}

Result<keys::Keypair> read_slot_keypair(const std::shared_ptr<keys::ecc608::EccHandle>& chip,
                                        secure_element::Ecc& held, std::uint8_t slot) {
  auto answer = held.genkey(secure_element::GenKeyMode::Public, slot);
  if (!answer) return fail(from_slot_key(keys::Error::ecc608_from(answer.error())));
  auto keypair = keys::ecc608::Keypair::from_public_key(chip, keys::Network::Main, slot, *answer);
  if (keypair) return keys::Keypair(std::move(*keypair));
  const Error error = from_slot_key(keypair.error());
  if (answer->size() != 64 || !on_p256(*answer)) return fail(error);
  // A point of the curve that does not compact: a key generation stopped after six such draws,
  // or was cut between two. Reading it again finds it again; a new key replaces it.
  auto causes = error.causes();
  causes.push_back(fmt::format("slot {} holds a P-256 key without a compact form, which no key "
                               "string can name, as a key generation that stopped after six such "
                               "draws or was cut between two leaves it; key --generate or "
                               "provision replaces it",
                               slot));
  return fail(Error::chain(Error::Kind::UncompactableKey, error.message(), causes));
}

namespace {

// A configuration zone locked with other words than provision's: nothing may be done to the unit.
Error locked_foreign(const secure_element::WordDifference& difference) {
  return Error(Error::Kind::LockedForeign,
               fmt::format("the configuration zone is locked with other configuration words ({}); "
                           "nothing was written, locked or generated",
                           difference.describe()));
}

// Why provision would refuse a unit whose data zone is unlocked, if it would: another part, or a
// configuration locked with other words. "Run provision" is then no answer to give.
Result<void> provision_would_take(secure_element::Ecc& held, Reading reading, Part part) {
  const auto driver_error = [reading](const secure_element::Error& e) {
    return reading == Reading::Key ? Error::from(keys::Error::ecc608_from(e)) : Error::from(e);
  };
  if (part == Part::Unknown) {
    auto revision = held.get_info();
    if (!revision) return fail(driver_error(revision.error()));
    if (auto ok = check_part(*revision); !ok) return ok;
  }
  auto config_locked = held.get_locked(secure_element::Zone::Config);
  if (!config_locked) return fail(driver_error(config_locked.error()));
  if (!*config_locked) return {};
  auto zone = held.read_config_zone();
  if (!zone) return fail(driver_error(zone.error()));
  if (const auto difference = zone->first_word_difference(zone->provisioned()))
    return fail(locked_foreign(*difference));
  return {};
}

}  // namespace

Result<void> require_data_lock(secure_element::Ecc& held, Reading reading, Part part) {
  auto locked = held.get_locked(secure_element::Zone::Data);
  if (!locked) {
    if (reading == Reading::Key) return fail(Error::from(keys::Error::ecc608_from(locked.error())));
    return fail(Error::from(locked.error()));
  }
  if (*locked) return {};
  if (auto takes = provision_would_take(held, reading, part); !takes) return takes;
  return fail(Error::Kind::NotProvisioned,
              "the unit is not provisioned: its data zone is unlocked and the slot keeps no "
              "key yet; run provision");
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
  // Six non-compactable keys in a row are chance (one key in two is one), not a refusal: the unit
  // is left as it was before the draws, and the next run draws afresh.
  if (*last == keys::Error::decode(keys::DecodeError::not_compact())) {
    const Error error = Error::from(*last);
    auto causes = error.causes();
    causes.push_back(fmt::format(
        "{} keys drawn in a row were not compactable, which happens by chance about once in {} "
        "runs; run the command again",
        max_key_attempts, 1 << max_key_attempts));
    return fail(Error::chain(Error::Kind::KeyNotCompact, error.message(), causes));
  }
  return fail(from_slot_key(*last));
}

namespace {

// Brings the unlocked configuration zone, read as `zone`, to the target image, checks it and
// locks it with its CRC.
Result<void> configure(secure_element::Ecc& ecc, const secure_element::ConfigZone& zone) {
  const auto target = zone.provisioned();
  for (const auto& write : zone.writes_to(target)) {
    if (auto written = from_driver(ecc.write(write.address(), write.bytes)); !written)
      return written;
    trace::line("provision", "config word {} written, {} bytes", write.word, write.bytes.size());
  }
  // A write the chip acknowledged without storing must not be locked in for good.
  const auto written = from_driver(ecc.read_config_zone());
  if (!written) return fail(written.error());
  if (const auto difference = written->first_word_difference(target)) {
    return fail(Error::Kind::VerifyFailed,
                fmt::format("configuration check failed: {} after writing; the configuration "
                            "zone was not locked",
                            difference->describe()));
  }
  trace::line("provision", "all 16 slots' configuration words read back and verified");
  // The chip locks only a zone whose CRC is that of the bytes just verified: a zone that changed
  // since is never locked for good.
  const auto crc = secure_element::crc(written->bytes());
  const auto locked_config = ecc.lock_config(crc);
  if (!locked_config) {
    const auto& error = locked_config.error();
    if (refused(error)) {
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

// Both zones locked with our words, and the slot holds a key (`key`: the unit is finished) or
// nothing (`key` empty: left locked without one by an older build or another tool). Neither is
// changed.
Result<keys::Keypair> refuse_finished_unit(secure_element::Ecc& ecc,
                                           const secure_element::ConfigZone& zone,
                                           std::uint8_t slot,
                                           const std::optional<keys::PublicKey>& key) {
  if (!key) {
    return fail(Error::Kind::LockedWithoutKey,
                fmt::format("the unit's zones are locked but slot {} holds no usable key; "
                            "nothing was written, locked or generated. Only key --generate makes "
                            "a key there, and running it is the operator's choice",
                            slot));
  }
  // The chip refuses a write to its locked configuration, as it always has for this run; the
  // refusal stays the first line, and the key the unit keeps follows it.
  const std::string key_string = key->to_string();
  const std::string name = animal_name::AnimalName::from_str(key_string).to_string();
  const auto first = zone.provisioned().word_writes().front();
  const auto written = ecc.write(first.address(), first.bytes);
  const std::vector<std::string> lines{
      "the unit is already provisioned: nothing was written, locked or generated",
      fmt::format("its key is {} ({})", key_string, name)};
  if (written) {
    return fail(Error::chain(
        Error::Kind::AlreadyProvisioned,
        fmt::format("the chip took a write to configuration word {} of its locked configuration "
                    "zone",
                    first.word),
        {"the unit is already provisioned", fmt::format("its key is {} ({})", key_string, name)}));
  }
  const Error refusal = Error::from(written.error());
  auto causes = refusal.causes();
  causes.insert(causes.end(), lines.begin(), lines.end());
  return fail(Error::chain(Error::Kind::AlreadyProvisioned, refusal.message(), causes));
}

}  // namespace

Result<keys::Keypair> Device::provision() const {
  using secure_element::Zone;
  if (auto ok = check_slot(slot()); !ok) return fail(ok.error());
  // One claim of the chip for the whole run: another process must not write, lock or generate a
  // key between our steps (its key would be replaced by ours, or ours by its, with both printed).
  return chip_->with_ecc([this](secure_element::Ecc& ecc) -> Result<keys::Keypair> {
    // Nothing is written to a part that is not an ECC608: its zones mean something else.
    if (auto part = identify_part(ecc); !part) return fail(part.error());
    const auto zone = from_driver(ecc.read_config_zone());
    if (!zone) return fail(zone.error());
    const bool config_locked = zone->locked(Zone::Config);
    const bool data_locked = zone->locked(Zone::Data);
    trace::line("provision", "zones read: config {}, data {}",
                config_locked ? "locked" : "unlocked", data_locked ? "locked" : "unlocked");

    if (config_locked) {
      // The words can no longer change, and a key in a slot we did not configure would be wrong.
      if (const auto difference = zone->first_word_difference(zone->provisioned())) {
        return fail(locked_foreign(*difference));
      }
      if (data_locked) {
        auto held = read_slot_key(ecc, slot());
        if (!held) return fail(held.error());
        if (held->holds != SlotHolds::UncompactableKey)
          return refuse_finished_unit(ecc, *zone, slot(), held->key);
        // A point of P-256 that no key string names: a key generation stopped after six such
        // draws or was cut between two, and no station can have kept it. The chip makes a key
        // there after the data lock as it does for key --generate; the empty slot of another
        // tool's unit (KeyValid 0) is never touched.
        trace::line("provision", "slot {} holds a key without a compact form: replacing it",
                    slot());
        return generate_compact_key_in_slot(chip_, ecc, slot());
      }
      // An earlier run stopped after the configuration lock: its key, if it made one, was never
      // printed, and the key made now replaces it.
      trace::line("provision", "config zone already locked with these words: resuming");
    } else if (auto configured = configure(ecc, *zone); !configured) {
      return fail(configured.error());
    }
    // With the data zone unlocked the chip makes a key in any private slot; the data lock comes
    // last, so that a locked data zone never holds a slot without a key this tool made.
    auto keypair = generate_compact_key_in_slot(chip_, ecc, slot());
    if (!keypair) return fail(keypair.error());
    if (auto locked = ecc.set_locked(Zone::Data); !locked) {
      const Error error = Error::from(locked.error());
      auto causes = error.causes();
      // The lock may have taken effect with its reply lost: the next run tells which.
      causes.emplace_back(
          "the key made was not printed, as the data zone lock did not finish; run provision "
          "again: it makes a new key while the data zone is unlocked, and names the unit's key "
          "once it is locked");
      return fail(Error::chain(error.kind(), error.message(), causes));
    }
    trace::line("provision", "data zone locked");
    return keypair;
  });
}

}  // namespace tarnwick::ecc
