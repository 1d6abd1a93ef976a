/*
 * Checks the error kinds against tables written out by hand: the name and retry flag of each kind,
 * and the kind each operating-system error maps to. The expected values are literals, so a renamed
 * kind or a flipped flag fails here before a script that depends on it does.
 */
#include "error_kind/error_kind.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace error_kind {
namespace {

// The names and retry flags stations branch on; the man page's table lists the same.
TEST(Kind, EachKindHasOneNameAndItsRetryFlag) {
  const std::tuple<Kind, const char*, bool> table[] = {
      {Kind::Usage, "usage", false},
      {Kind::NoDevice, "no-device", false},
      {Kind::Permission, "permission", false},
      {Kind::DeviceBusy, "device-busy", true},
      {Kind::NoAnswer, "no-answer", true},
      {Kind::BusError, "bus-error", true},
      {Kind::ChipRefused, "chip-refused", false},
      {Kind::LockedForeign, "locked-foreign", false},
      {Kind::UnsupportedPart, "unsupported-part", false},
      {Kind::AlreadyProvisioned, "already-provisioned", false},
      {Kind::NotProvisioned, "not-provisioned", false},
      {Kind::LockedWithoutKey, "locked-without-key", false},
      {Kind::UncompactableKey, "uncompactable-key", false},
      {Kind::ChipFailed, "chip-failed", false},
      {Kind::KeyNotCompact, "key-not-compact", true},
      {Kind::VerifyFailed, "verify-failed", false},
      {Kind::BadKeyFile, "bad-key-file", false},
      {Kind::BadSignature, "bad-signature", false},
      {Kind::HandleOccupied, "handle-occupied", false},
      {Kind::Internal, "internal", false},
  };
  // A kind added to all_kinds needs a row here too, or the test stops at this line.
  ASSERT_EQ(std::size(table), all_kinds.size());
  std::set<std::string_view> names;
  for (const auto& [kind, text, again] : table) {
    EXPECT_EQ(name(kind), text);
    EXPECT_EQ(retry(kind), again) << text;
    // from_name searches all_kinds, so the way back from text to kind also shows that the kind is
    // listed there.
    EXPECT_EQ(from_name(text), kind);
    names.insert(name(kind));
  }
  EXPECT_EQ(names.size(), all_kinds.size()) << "two kinds share a name";
  // Only a whole name matches: "busy" is the end of "device-busy" and still gives nothing.
  EXPECT_EQ(from_name("busy"), std::nullopt);
}

// Device nodes: missing, wrong type, refused, held. Files the operator named: refused access
// alone has a kind of its own.
TEST(Kind, OsErrorsOfDeviceNodesAndFiles) {
  // The last two errors have no case of their own in of_errno and must come back as the fallback.
  // BadKeyFile serves as that fallback because of_errno never picks it itself, so seeing it proves
  // the argument was passed through.
  const std::pair<int, Kind> table[] = {
      {ENOENT, Kind::NoDevice},  {ENOTDIR, Kind::NoDevice},  {ENODEV, Kind::NoDevice},
      {ENXIO, Kind::NoDevice},   {ENOTTY, Kind::NoDevice},   {EACCES, Kind::Permission},
      {EPERM, Kind::Permission}, {EROFS, Kind::Permission},  {EBUSY, Kind::DeviceBusy},
      {EIO, Kind::BadKeyFile},   {ENOSPC, Kind::BadKeyFile},
  };
  for (const auto& [errnum, kind] : table)
    EXPECT_EQ(of_errno(errnum, Kind::BadKeyFile), kind) << errnum;
  // The same table serves for named files: Permission rows stay as they are and the others become
  // the fallback. ENOENT is NoDevice above but BadKeyFile here.
  for (const auto& [errnum, kind] : table) {
    EXPECT_EQ(of_file_errno(errnum, Kind::BadKeyFile),
              kind == Kind::Permission ? kind : Kind::BadKeyFile)
        << errnum;
  }
}

}  // namespace
}  // namespace error_kind
