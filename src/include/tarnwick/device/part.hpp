#pragma once

#include <cstdint>
#include <optional>
#include <secure_element/ecc.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/error.hpp"

// Which part of the family sits on the bus. The chip maker names the part by the Info command's
// mode-0 reply, not by configuration bytes 4-7 (those may differ from it). Another part of the
// family lays out its configuration zone differently: words written and locked there for an
// ECC608 mean something else, for good, so nothing is written to a part that is not one.
namespace tarnwick::ecc {

// "ECC608A" for the Info reply 00 00 60 02, "ECC608B" for 00 00 60 03 and every later revision
// (any fourth byte above 02; third byte 60 is the ECC608 family), nothing for any other reply,
// whatever its length.
std::optional<std::string_view> part_name(std::span<const std::uint8_t> revision);

// Nothing when the revision is an ECC608's (part_name names it); otherwise unsupported-part:
// "unsupported part: Info revision <hex> is not an ECC608's (00006002 or later); nothing was
// written, locked or generated".
Result<void> check_part(std::span<const std::uint8_t> revision);

// Sends Info (mode 0) on the held chip and checks its reply with check_part; the reply on success.
// The driver's errors come back unchanged. Call it before anything is written to the chip.
Result<std::vector<std::uint8_t>> identify_part(secure_element::Ecc& held);

}  // namespace tarnwick::ecc
