/*
 * Decides from a chip's Info revision whether it is an ECC608, so that provisioning can stop
 * before its first write to another part.
 */
#include "tarnwick/device/part.hpp"

#include <fmt/format.h>

#include <hex/hex.hpp>
#include <trace/trace.hpp>

namespace tarnwick::ecc {

namespace {

constexpr std::uint8_t ecc608_family = 0x60;
constexpr std::uint8_t ecc608a = 0x02;

}  // namespace

// The first two bytes are not looked at: 00 00 60 03 gives ECC608B, 00 00 60 01 gives no name.
std::optional<std::string_view> part_name(std::span<const std::uint8_t> revision) {
  if (revision.size() != 4 || revision[2] != ecc608_family) return std::nullopt;
  if (revision[3] == ecc608a) return "ECC608A";
  if (revision[3] > ecc608a) return "ECC608B";
  return std::nullopt;
}

// The error text is true only if this runs before any command that changes the chip.
Result<void> check_part(std::span<const std::uint8_t> revision) {
  if (part_name(revision)) return {};
  return fail(Error::Kind::UnsupportedPart,
              fmt::format("unsupported part: Info revision {} is not an ECC608's (00006002 or "
                          "later); nothing was written, locked or generated",
                          hex::encode(revision)));
}

Result<std::vector<std::uint8_t>> identify_part(secure_element::Ecc& held) {
  auto revision = held.get_info();
  if (!revision) return fail(Error::from(revision.error()));
  if (auto ok = check_part(*revision); !ok) {
    trace::line("device", "Info revision {}: not an ECC608", hex::encode(*revision));
    return fail(ok.error());
  }
  // The name can be dereferenced because check_part accepted these same bytes through part_name.
  trace::line("device", "Info revision {}: {}", hex::encode(*revision), *part_name(*revision));
  return std::move(*revision);
}

}  // namespace tarnwick::ecc
