#include "error_kind/error_kind.hpp"

#include <cerrno>

namespace error_kind {

std::string_view name(Kind kind) {
  switch (kind) {
    case Kind::Usage:
      return "usage";
    case Kind::NoDevice:
      return "no-device";
    case Kind::Permission:
      return "permission";
    case Kind::DeviceBusy:
      return "device-busy";
    case Kind::NoAnswer:
      return "no-answer";
    case Kind::BusError:
      return "bus-error";
    case Kind::ChipRefused:
      return "chip-refused";
    case Kind::LockedForeign:
      return "locked-foreign";
    case Kind::UnsupportedPart:
      return "unsupported-part";
    case Kind::AlreadyProvisioned:
      return "already-provisioned";
    case Kind::NotProvisioned:
      return "not-provisioned";
    case Kind::LockedWithoutKey:
      return "locked-without-key";
    case Kind::UncompactableKey:
      return "uncompactable-key";
    case Kind::ChipFailed:
      return "chip-failed";
    case Kind::KeyNotCompact:
      return "key-not-compact";
    case Kind::VerifyFailed:
      return "verify-failed";
    case Kind::BadKeyFile:
      return "bad-key-file";
    case Kind::BadSignature:
      return "bad-signature";
    case Kind::HandleOccupied:
      return "handle-occupied";
    case Kind::Internal:
      return "internal";
  }
  return "internal";
}

std::optional<Kind> from_name(std::string_view text) {
  for (const Kind kind : all_kinds) {
    if (name(kind) == text) return kind;
  }
  return std::nullopt;
}

bool retry(Kind kind) {
  switch (kind) {
    // A held device is released, a silent chip or a flaky contact may answer the next time.
    case Kind::DeviceBusy:
    case Kind::NoAnswer:
    case Kind::BusError:
    // One key in two does not compact: six in a row is chance, and the next draw starts afresh.
    case Kind::KeyNotCompact:
      return true;
    // The rest fail the same way until someone changes the command, fixture or unit.
    case Kind::Usage:
    case Kind::NoDevice:
    case Kind::Permission:
    case Kind::ChipRefused:
    case Kind::LockedForeign:
    case Kind::UnsupportedPart:
    case Kind::AlreadyProvisioned:
    case Kind::NotProvisioned:
    case Kind::LockedWithoutKey:
    // Reading the slot again finds the same key: a new one must be made (key --generate).
    case Kind::UncompactableKey:
    case Kind::ChipFailed:
    case Kind::VerifyFailed:
    case Kind::BadKeyFile:
    case Kind::BadSignature:
    case Kind::HandleOccupied:
    case Kind::Internal:
      return false;
  }
  return false;
}

Kind of_errno(int errnum, Kind otherwise) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
    case ENOTTY:  // a node that is not an I2C adapter or a serial port
      return Kind::NoDevice;
    case EACCES:
    case EPERM:
    case EROFS:
      return Kind::Permission;
    case EBUSY:
      return Kind::DeviceBusy;
    default:
      return otherwise;
  }
}

Kind of_file_errno(int errnum, Kind otherwise) {
  switch (errnum) {
    case EACCES:
    case EPERM:
    case EROFS:
      return Kind::Permission;
    default:
      return otherwise;
  }
}

}  // namespace error_kind
