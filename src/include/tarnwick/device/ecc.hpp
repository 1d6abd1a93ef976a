#pragma once

#include <array>
#include <cstdint>
#include <keys/keypair.hpp>
#include <keys/public_key.hpp>
#include <memory>
#include <optional>
#include <secure_element/address.hpp>
#include <secure_element/config_zone.hpp>
#include <secure_element/ecc.hpp>
#include <secure_element/key_config.hpp>
#include <secure_element/slot_config.hpp>
#include <secure_element/system.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/device/chip_status.hpp"
#include "tarnwick/device/test_outcome.hpp"
#include "tarnwick/device/uri.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/json.hpp"

// The secure-element device. It owns the open chip (a keys::ecc608::EccHandle, shared with the key
// pairs and tests it hands out); every chip access runs inside the handle's with_ecc, one call per
// access unless stated otherwise; driver and key-layer errors come back unchanged. The operations
// that use the slot (get_keypair, provision, get_config, get_tests) refuse a slot above 15 with the
// driver's InvalidAddress ("invalid ecc address") before anything is sent to the chip.
namespace tarnwick::ecc {

// Chip revision (Info command data) and the 9-byte serial number.
struct Info {
  std::vector<std::uint8_t> info;
  std::vector<std::uint8_t> serial;
};

struct ZoneConfig {
  secure_element::Zone zone;
  bool locked;
};

struct Config {
  secure_element::KeyConfig key_config;
  secure_element::SlotConfig slot_config;
  std::vector<ZoneConfig> zones;  // the configuration zone, then the data zone
};

// {"info": hex, "serial": hex}.
json::Record to_record(const Info& info);
// {"key_config": ..., "slot_config": ..., "zones": [{"zone": "config", "locked": ...}, ...]}.
json::Record to_record(const Config& config);
json::Record to_record(const ZoneConfig& zone);

// The signing stress test of a slot, named "sign(<slot>)".
struct Test {
  std::shared_ptr<keys::ecc608::EccHandle> chip;
  std::uint8_t slot;
  // Pass after this many signatures; without it the test runs until the chip fails.
  std::optional<std::uint32_t> count = std::nullopt;

  std::string name() const;
  // Reads the slot's key pair, then signs and verifies 01 02 n for n = 1, 2, ... (wrapping from
  // 255 to 0), writing each DER signature to standard output as "[48, 69, ...]" before the next
  // is made. Passes with "ok" once `count` signatures have verified; otherwise, and before that,
  // ends only with the first error, which is the result. On a unit whose data zone is unlocked
  // the result is require_data_lock's error, and no key is read.
  Result<TestOutcome> run() const;
};

// Where a device URL with the scheme "ecc" puts the chip, and the slot the device works on.
struct Target {
  std::string path;       // "/dev/" + host
  std::uint16_t address;  // bus address, 96 by default
  std::uint8_t slot;      // key slot, 0 by default

  // Path, address and slot from the URL; nothing is opened.
  // Errors: the bus address's (bus_address.hpp), the "slot" parameter's, "missing ecc device path".
  static Result<Target> from_url(const Uri& url);
};

class Device {
 public:
  // Opens the chip at the target's path through `system` (the real system calls, traced or not;
  // a simulated chip in tests). An open failure is the key layer's "ecc608 error".
  static Result<Device> open(Target target, std::shared_ptr<secure_element::System> system);
  // `chip` must not be null.
  Device(Target target, std::shared_ptr<keys::ecc608::EccHandle> chip)
      : target_(std::move(target)), chip_(std::move(chip)) {}

  const Target& target() const { return target_; }
  std::uint8_t slot() const { return target_.slot; }

  Result<Info> get_info() const;
  // Revision, serial, the whole configuration zone and, when the data zone is locked, the slot's
  // key as read_slot_key tells it, with the chip held throughout. An answer that does not settle
  // whether the slot holds a key ends the status with read_slot_key's error. Nothing is written,
  // locked or generated. A part whose revision is not an ECC608's (part.hpp) is Unsupported after
  // the Info command alone.
  Result<Status> get_status() const;
  // create: a new compact key in the slot, after Info has shown an ECC608 (unsupported-part
  // otherwise, nothing generated); otherwise the key already there (main network,
  // read_slot_keypair). Both read the lock bytes (one 4-byte read): before the data lock the unit
  // keeps no key, and the error is require_data_lock's (NotProvisioned, "the unit is not
  // provisioned: ... run provision", or the refusal provision would give) with nothing sent that
  // makes or reads a key.
  Result<keys::Keypair> get_keypair(bool create) const;
  // Configures and locks the chip, makes the slot's key and locks the data zone last, holding the
  // chip for the whole run, so that a locked data zone always holds a key made here. It first
  // identifies the part by its Info reply and stops with unsupported-part, having written
  // nothing, unless it is an ECC608 (part.hpp). It then reads the whole configuration zone, whose
  // bytes 86 and 87 are the zones' locks:
  // - configuration zone unlocked (blank): writes what differs from the target image
  //   (ConfigZone::provisioned: the default slot and key configuration words in all 16 slots, the
  //   rest as read; ConfigZone::writes_to), reads the zone back and stops before any lock when a
  //   word differs ("configuration check failed: slot N ..."), then locks the configuration zone
  //   with the CRC of the 128 bytes read back; a chip whose zone no longer has that CRC refuses,
  //   and the run stops with "the chip refused to lock the configuration zone ...";
  // - configuration zone locked with other words than the default ones in all 16 slots (foreign):
  //   LockedForeign ("the configuration zone is locked with other configuration words ..."),
  //   nothing written, locked or generated;
  // - configuration zone locked with the default words, data zone unlocked (configured, a run cut
  //   short before its data lock): nothing written;
  // - both locked with the default words: when read_slot_key finds a key (provisioned), nothing is
  //   changed: the first write of the words (ConfigZone::word_writes) is sent and the chip's
  //   refusal ("ecc error ExecError") is the error's first line, with the kind
  //   AlreadyProvisioned and the cause lines "the unit is already provisioned: nothing was
  //   written, locked or generated" and "its key is <key> (<name>)"; when it finds none,
  //   LockedWithoutKey, nothing changed; an unclear answer ends the run with read_slot_key's
  //   error. When it finds a key without a compact form (a key generation stopped or cut), the
  //   run makes a new key there (generate_compact_key_in_slot, as key --generate does) and
  //   returns it.
  // Otherwise makes the key (generate_compact_key_in_slot) and locks the data zone; a failed data
  // lock keeps the driver's error and adds a cause line that the key was not printed and that the
  // next run finishes the unit (a new key while the data zone is unlocked, AlreadyProvisioned
  // naming the key once it is locked). Stops at the first error; what was written stays on the
  // chip.
  Result<keys::Keypair> provision() const;
  Result<Config> get_config() const;
  Result<ZoneConfig> get_zone_config(secure_element::Zone zone) const;
  // Exactly one test: sign(slot), passing after `count` signatures when given.
  Result<std::vector<Test>> get_tests(std::optional<std::uint32_t> count = std::nullopt) const;

 private:
  Target target_;
  std::shared_ptr<keys::ecc608::EccHandle> chip_;
};

// What the slot holds, and its key when a key string names it.
struct SlotKey {
  SlotHolds holds;
  std::optional<keys::PublicKey> key;  // for SlotHolds::Key
};

// What the slot holds, told only from answers that leave no doubt (the caller holds the chip):
// - GenKey Public answers a point of P-256: the key, or UncompactableKey when it does not compact;
// - GenKey Public refused (status 0x0F in a reply whose CRC holds) and KeyValid answers
//   00 00 00 00: Nothing.
// Anything else (no answer, damaged replies, another status, an answer off the curve, KeyValid
// 01 00 00 00 after the refusal) is an error that keeps the answer's lines, adds "whether slot N
// holds a key is not clear from the chip's answer; nothing was written, locked or generated", and
// has a kind a station retries (NoAnswer unless the answer's own kind is retried).
Result<SlotKey> read_slot_key(secure_element::Ecc& held, std::uint8_t slot);

// The slot's key pair from one GenKey Public (the caller holds the chip; `held` is `chip`'s
// driver handle), for the commands that use the key. The chip's refusal or failure is the key
// layer's "ecc608 error" with the driver's kind; an answer that is no key is ChipRefused ("decode
// error"), except a point of P-256 without a compact form: UncompactableKey, whose last cause line
// says that key --generate or provision replaces it.
Result<keys::Keypair> read_slot_keypair(const std::shared_ptr<keys::ecc608::EccHandle>& chip,
                                        secure_element::Ecc& held, std::uint8_t slot);

// NotProvisioned unless the data zone is locked, from one 4-byte read of the lock bytes; the
// caller holds the chip. Before that answer, as provision would refuse the unit, the refusal
// comes instead: UnsupportedPart when the Info revision is not an ECC608's (Info is sent unless
// `part` says the caller identified it), LockedForeign when the configuration zone is locked with
// other words (a second 4-byte read of the lock bytes, and the whole zone when it is locked).
// `Reading::Key`: the reads stand for the key read that follows, and the chip's failure is
// reported as a key read's is ("ecc608 error", then the driver's error).
enum class Reading : std::uint8_t { Chip, Key };
enum class Part : std::uint8_t { Unknown, Identified };
Result<void> require_data_lock(secure_element::Ecc& held, Reading reading = Reading::Chip,
                               Part part = Part::Unknown);

// Generates a key in the slot until its public key, as GenKey answers it, is compactable, at most
// 6 attempts; the caller holds the chip (`held` is `chip`'s driver handle). A GenKey failure ends
// it at once with the driver's error; after the 6th rejected key, the last key-layer error.
Result<keys::Keypair> generate_compact_key_in_slot(
    const std::shared_ptr<keys::ecc608::EccHandle>& chip, secure_element::Ecc& held,
    std::uint8_t slot);

}  // namespace tarnwick::ecc
