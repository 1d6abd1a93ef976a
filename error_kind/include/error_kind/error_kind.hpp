#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// What a factory station should do about a failure, shared by every layer's error type. Each
// layer maps its own errors onto these where they arise (`kind_of` next to each error type);
// nothing is inferred from message texts.
namespace error_kind {

enum class Kind : std::uint8_t {
  Usage,          // the command line or one of its values is wrong
  NoDevice,       // nothing at the device URL: no node, not an adapter or port, not the chip
  Permission,     // the process may not open the device node or key file
  DeviceBusy,     // another process holds the device
  NoAnswer,       // the chip stayed silent, or its replies stayed damaged
  BusError,       // the bus or port itself failed
  ChipRefused,    // the chip answered and refused the command
  LockedForeign,  // the chip is locked with another configuration
  UnsupportedPart,     // the part on the bus is not an ECC608: nothing may be written to it
  AlreadyProvisioned,  // provision on a finished unit: its key stands, the cause lines name it
  NotProvisioned,      // the unit's data zone is unlocked: no key is kept yet; run provision
  LockedWithoutKey,    // both zones locked, no key in the slot: only key --generate finishes it
  UncompactableKey,    // both zones locked, the slot's key has no compact form (a key generation
                       // stopped or cut): key --generate or provision replaces it
  ChipFailed,          // the chip answered every attempt with a fault of its own (self-test, ECC)
  KeyNotCompact,       // six keys in a row that a key string cannot name: chance; run it again
  VerifyFailed,   // a configuration read back or a CRC check after locking did not match
  BadKeyFile,     // the key file cannot hold or does not hold a usable key
  BadSignature,   // a signature did not verify
  HandleOccupied,  // the TPM's persistent handle holds another program's key: only its owner
                   // may remove it
  Internal,       // a fault of this program or its host (output streams, memory)
};

inline constexpr std::array all_kinds = {
    Kind::Usage,           Kind::NoDevice,           Kind::Permission,
    Kind::DeviceBusy,      Kind::NoAnswer,           Kind::BusError,
    Kind::ChipRefused,     Kind::LockedForeign,      Kind::UnsupportedPart,
    Kind::AlreadyProvisioned, Kind::NotProvisioned,  Kind::LockedWithoutKey,
    Kind::UncompactableKey, Kind::ChipFailed,        Kind::KeyNotCompact,
    Kind::VerifyFailed,    Kind::BadKeyFile,         Kind::BadSignature,
    Kind::HandleOccupied,  Kind::Internal,
};

// The name a station script branches on: "usage", "no-device", ..., "internal".
std::string_view name(Kind kind);
std::optional<Kind> from_name(std::string_view text);

// Whether the same command may succeed when run again unchanged on the same unit.
bool retry(Kind kind);

// An operating-system error of opening or using a device node or file: missing nodes and nodes
// that are not what they should be are NoDevice, refused access is Permission, a node held
// elsewhere is DeviceBusy; anything else is `otherwise`.
Kind of_errno(int errnum, Kind otherwise);
// An operating-system error of a file the operator named (a key file, a message file): refused
// access is Permission; anything else, also a missing file, is `otherwise`.
Kind of_file_errno(int errnum, Kind otherwise);

}  // namespace error_kind
