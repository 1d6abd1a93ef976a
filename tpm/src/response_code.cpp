/*
 * Sorts a raw 32-bit response code into a format, a base code and, for format-one codes, the
 * number of the parameter, handle or session at fault. decode() does the bit work once; name() and
 * meaning() then look the base up in a single constant table, and text() joins their results into
 * one line for people. The two predicates at the end skip the table and compare the raw value, so
 * callers can choose between waiting, freeing memory and giving up.
 */
#include "tpm/response_code.hpp"

#include <fmt/format.h>

#include <array>

namespace tpm {
namespace {

// A row of the lookup table. The two views point at string literals, so what name() and meaning()
// hand out stays valid for the life of the program and never depends on the ResponseCode it came
// from.
struct Known {
  // Must equal what decode() leaves in its base field: the whole value for format zero, and 0x080
  // plus the six-bit error number for format one. A row entered with parameter or handle bits,
  // such as 0x1C4 in place of 0x084, would never be found.
  std::uint32_t base;
  std::string_view name;
  std::string_view meaning;
};

// Format-zero errors (0x100 + n), format-one errors (0x080 + n) and warnings (0x900 + n).
constexpr std::array known = {
    Known{0x000, "TPM_RC_SUCCESS", "success"},
    Known{0x100, "TPM_RC_INITIALIZE", "the TPM is not started or was started already"},
    Known{0x101, "TPM_RC_FAILURE", "the TPM is in failure mode"},
    Known{0x103, "TPM_RC_SEQUENCE", "improper use of a sequence handle"},
    Known{0x10B, "TPM_RC_PRIVATE", "not currently used"},
    Known{0x119, "TPM_RC_HMAC", "not currently used"},
    Known{0x120, "TPM_RC_DISABLED", "the command is disabled"},
    Known{0x121, "TPM_RC_EXCLUSIVE", "the command failed because the audit sequence required exclusivity"},
    Known{0x124, "TPM_RC_AUTH_TYPE", "the authorization handle is not correct for the command"},
    Known{0x125, "TPM_RC_AUTH_MISSING", "the command requires an authorization session"},
    Known{0x126, "TPM_RC_POLICY", "the policy failure in math operation or an invalid authPolicy"},
    Known{0x127, "TPM_RC_PCR", "the PCR check failed"},
    Known{0x128, "TPM_RC_PCR_CHANGED", "the PCRs changed since the policy session was started"},
    Known{0x12D, "TPM_RC_UPGRADE", "the TPM is in field upgrade mode"},
    Known{0x12E, "TPM_RC_TOO_MANY_CONTEXTS", "the context ID counter is at its maximum"},
    Known{0x12F, "TPM_RC_AUTH_UNAVAILABLE", "the authValue or authPolicy is not available"},
    Known{0x130, "TPM_RC_REBOOT", "the TPM needs a restart (_TPM_Init and Startup(CLEAR))"},
    Known{0x131, "TPM_RC_UNBALANCED", "the protection algorithms are unbalanced"},
    Known{0x142, "TPM_RC_COMMAND_SIZE", "the command size does not match the bytes sent"},
    Known{0x143, "TPM_RC_COMMAND_CODE", "the command code is not supported"},
    Known{0x144, "TPM_RC_AUTHSIZE", "the authorization size is out of range"},
    Known{0x145, "TPM_RC_AUTH_CONTEXT", "this command cannot have an authorization session"},
    Known{0x146, "TPM_RC_NV_RANGE", "the NV offset and size are out of range"},
    Known{0x147, "TPM_RC_NV_SIZE", "the requested NV allocation is too large"},
    Known{0x148, "TPM_RC_NV_LOCKED", "the NV access is locked"},
    Known{0x149, "TPM_RC_NV_AUTHORIZATION", "the NV access authorization fails in command actions"},
    Known{0x14A, "TPM_RC_NV_UNINITIALIZED", "the NV index is not written yet"},
    Known{0x14B, "TPM_RC_NV_SPACE", "no room in NV memory"},
    Known{0x14C, "TPM_RC_NV_DEFINED", "the NV index or persistent object is defined already"},
    Known{0x150, "TPM_RC_BAD_CONTEXT", "a context in the parameter list is not valid"},
    Known{0x151, "TPM_RC_CPHASH", "the cpHash value is set already or the command does not allow it"},
    Known{0x152, "TPM_RC_PARENT", "the handle is not a parent"},
    Known{0x153, "TPM_RC_NEEDS_TEST", "a function needs testing and the test failed"},
    Known{0x154, "TPM_RC_NO_RESULT", "an internal function cannot process a request"},
    Known{0x155, "TPM_RC_SENSITIVE", "the sensitive area did not unmarshal correctly"},
    Known{0x081, "TPM_RC_ASYMMETRIC", "an asymmetric algorithm is not supported or not correct"},
    Known{0x082, "TPM_RC_ATTRIBUTES", "the attributes are inconsistent"},
    Known{0x083, "TPM_RC_HASH", "the hash algorithm is not supported or not appropriate"},
    Known{0x084, "TPM_RC_VALUE", "the value is out of range or not correct for the context"},
    Known{0x085, "TPM_RC_HIERARCHY", "the hierarchy is not enabled or not correct for the use"},
    Known{0x087, "TPM_RC_KEY_SIZE", "the key size is not supported"},
    Known{0x088, "TPM_RC_MGF", "the mask generation function is not supported"},
    Known{0x089, "TPM_RC_MODE", "the mode of operation is not supported"},
    Known{0x08A, "TPM_RC_TYPE", "the type of the value is not appropriate for the use"},
    Known{0x08B, "TPM_RC_HANDLE", "the handle is not correct for the use"},
    Known{0x08C, "TPM_RC_KDF", "the key derivation function is not supported"},
    Known{0x08D, "TPM_RC_RANGE", "the value was out of the allowed range"},
    Known{0x08E, "TPM_RC_AUTH_FAIL", "the authorization check failed and the lockout counter went up"},
    Known{0x08F, "TPM_RC_NONCE", "the nonce size is not valid"},
    Known{0x090, "TPM_RC_PP", "physical presence is required and not asserted"},
    Known{0x092, "TPM_RC_SCHEME", "the scheme is not supported or does not fit the key"},
    Known{0x095, "TPM_RC_SIZE", "a structure has the wrong size"},
    Known{0x096, "TPM_RC_SYMMETRIC", "the symmetric algorithm is not supported"},
    Known{0x097, "TPM_RC_TAG", "the tag is not valid for the command"},
    Known{0x098, "TPM_RC_SELECTOR", "the selector of a union is not valid"},
    Known{0x09A, "TPM_RC_INSUFFICIENT", "the input ended before a structure was complete"},
    Known{0x09B, "TPM_RC_SIGNATURE", "the signature is not valid"},
    Known{0x09C, "TPM_RC_KEY", "the key fields are not compatible with the selected use"},
    Known{0x09D, "TPM_RC_POLICY_FAIL", "a policy check failed"},
    Known{0x09F, "TPM_RC_INTEGRITY", "the integrity check failed"},
    Known{0x0A0, "TPM_RC_TICKET", "the ticket is not valid"},
    Known{0x0A1, "TPM_RC_RESERVED_BITS", "reserved bits are not zero"},
    Known{0x0A2, "TPM_RC_BAD_AUTH", "the authorization failed without lockout implications"},
    Known{0x0A3, "TPM_RC_EXPIRED", "the policy has expired"},
    Known{0x0A4, "TPM_RC_POLICY_CC", "the command code in the policy does not match"},
    Known{0x0A5, "TPM_RC_BINDING", "the public and sensitive portions of an object do not match"},
    Known{0x0A6, "TPM_RC_CURVE", "the curve is not supported"},
    Known{0x0A7, "TPM_RC_ECC_POINT", "the point is not on the curve"},
    Known{0x901, "TPM_RC_CONTEXT_GAP", "the oldest saved session context must be loaded again"},
    Known{0x902, "TPM_RC_OBJECT_MEMORY", "no room for another loaded object"},
    Known{0x903, "TPM_RC_SESSION_MEMORY", "no room for another session"},
    Known{0x904, "TPM_RC_MEMORY", "out of shared object and session memory"},
    Known{0x905, "TPM_RC_SESSION_HANDLES", "out of session handles"},
    Known{0x906, "TPM_RC_OBJECT_HANDLES", "out of object handles"},
    Known{0x907, "TPM_RC_LOCALITY", "bad locality"},
    Known{0x908, "TPM_RC_YIELDED", "the TPM suspended the operation; send the command again"},
    Known{0x909, "TPM_RC_CANCELED", "the command was canceled"},
    Known{0x90A, "TPM_RC_TESTING", "the TPM is testing itself"},
    Known{0x910, "TPM_RC_REFERENCE_H0", "handle 0 refers to a transient object that is not loaded"},
    Known{0x911, "TPM_RC_REFERENCE_H1", "handle 1 refers to a transient object that is not loaded"},
    Known{0x912, "TPM_RC_REFERENCE_H2", "handle 2 refers to a transient object that is not loaded"},
    Known{0x913, "TPM_RC_REFERENCE_H3", "handle 3 refers to a transient object that is not loaded"},
    Known{0x914, "TPM_RC_REFERENCE_H4", "handle 4 refers to a transient object that is not loaded"},
    Known{0x915, "TPM_RC_REFERENCE_H5", "handle 5 refers to a transient object that is not loaded"},
    Known{0x916, "TPM_RC_REFERENCE_H6", "handle 6 refers to a transient object that is not loaded"},
    Known{0x918, "TPM_RC_REFERENCE_S0", "session 0 is not loaded"},
    Known{0x919, "TPM_RC_REFERENCE_S1", "session 1 is not loaded"},
    Known{0x91A, "TPM_RC_REFERENCE_S2", "session 2 is not loaded"},
    Known{0x91B, "TPM_RC_REFERENCE_S3", "session 3 is not loaded"},
    Known{0x91C, "TPM_RC_REFERENCE_S4", "session 4 is not loaded"},
    Known{0x91D, "TPM_RC_REFERENCE_S5", "session 5 is not loaded"},
    Known{0x91E, "TPM_RC_REFERENCE_S6", "session 6 is not loaded"},
    Known{0x920, "TPM_RC_NV_RATE", "the TPM is rate-limiting NV writes"},
    Known{0x921, "TPM_RC_LOCKOUT", "the TPM is in dictionary-attack lockout"},
    Known{0x922, "TPM_RC_RETRY", "the TPM could not start the command; send it again"},
    Known{0x923, "TPM_RC_NV_UNAVAILABLE", "NV memory is not available now"},
    Known{0x97F, "TPM_RC_NOT_USED", "not used"},
};

// Linear search that returns the first match. The rows are not in numeric order (0x155 comes
// before 0x081), so a binary search would need the table sorted first.
const Known* find(std::uint32_t base) {
  for (const auto& k : known)
    if (k.base == base) return &k;
  // A normal outcome for codes without a row, such as 0x102; both callers test for null before
  // they read the row.
  return nullptr;
}

}  // namespace

// The order of the tests matters, because the same bits mean different things in each format. Zero
// and oversized values leave first, then bit 7 separates format one from format zero, and only
// then are the format-zero flags read.
ResponseCode ResponseCode::decode(std::uint32_t value) {
  // Fields not named here keep their defaults. Base starts as the whole value, so only the
  // format-one branch has to change it.
  ResponseCode code{.value = value, .base = value};
  // Success has to leave here: bit 8 of zero is clear, so the last tests would class it as a TPM
  // 1.2 code.
  if (value == 0) return code;
  // The bits read below all lie in the low twelve. Without this test 0x1084 would pass as
  // TPM_RC_VALUE, because its low bits look like a format-one code.
  if (value > 0xFFF) {
    code.format = Format::NotTpm;
    return code;
  }
  // Tested before bit 8, which in format one belongs to N and is no version mark: in 0x184 it says
  // handle 1.
  if (value & 0x080) {
    // Format one: error number in bits 0-5, P in bit 6, N in bits 8-11. With P, N is the
    // parameter's number; without, N 1-7 is a handle and N 8-15 a session (N - 8).
    code.base = 0x080 | (value & 0x03F);
    // Four bits, so 0 to 15. The branches below decide whether the top one is part of the number
    // or marks a session.
    const auto n = static_cast<std::uint8_t>((value >> 8) & 0xF);
    // P is tested before the session bit because a parameter number uses all four bits. 0x9C4 has
    // P set and N = 9, so it is TPM_RC_VALUE for parameter 9, not for session 1.
    if (value & 0x040) {
      code.format = Format::Parameter;
      code.number = n;
    } else if (n & 0x8) {
      // Example: 0x98E has P clear and N = 9, which gives session 9 - 8 = 1 and base 0x08E,
      // TPM_RC_AUTH_FAIL.
      code.format = Format::Session;
      code.number = n & 0x7;
    } else {
      // Example: 0x18B gives handle 1 and base 0x08B, TPM_RC_HANDLE. N = 0 also ends up here and
      // means that no particular handle is named.
      code.format = Format::Handle;
      code.number = n;
    }
    return code;
  }
  // Format zero: V (bit 8) marks a TPM 2.0 code, T (bit 10) a vendor's, S (bit 11) a warning.
  if (!(value & 0x100))
    code.format = Format::Tpm12;
  else if (value & 0x400)
    code.format = Format::Vendor;
  else if (value & 0x800)
    code.format = Format::Warning;
  else
    code.format = Format::Error;
  // Base is still the whole value, as the table lists these codes: 0x922 has V and S set and T
  // clear, so it is a warning found as TPM_RC_RETRY. T is tested before S, so 0xD00, with both
  // set, counts as a vendor code.
  return code;
}

// Empty both for formats without names and for codes the table does not list, so callers must be
// ready for an empty view.
std::string_view ResponseCode::name() const {
  switch (format) {
    // The table has no rows for these formats: a vendor code has bit 10 set, a TPM 1.2 code is
    // nonzero with bits 7 and 8 clear, and the last kind is above 0xFFF. A search could only fail.
    case Format::Vendor:
    case Format::Tpm12:
    case Format::NotTpm:
      return {};
    default:
      break;
  }
  const Known* k = find(base);
  return k ? k->name : std::string_view{};
}

// Unlike name(), this gives a phrase for every code, which lets text() print it without a check.
std::string_view ResponseCode::meaning() const {
  switch (format) {
    // These formats get a phrase for the whole group, which says more than the fallback for
    // unlisted codes at the end.
    case Format::Vendor:
      return "an error of the TPM's maker";
    case Format::Tpm12:
      return "a TPM 1.2 error";
    case Format::NotTpm:
      return "not a TPM response code";
    default:
      break;
  }
  const Known* k = find(base);
  return k ? k->meaning : "an unknown code";
}

// Example: 0x1C4 becomes "TPM_RC_VALUE (0x1c4): the value is out of range or not correct for the
// context, parameter 1". The hex number is the raw value, not the base, so no bits are lost from
// the message.
std::string ResponseCode::text() const {
  const std::string_view n = name();
  // A code without a name starts with its number instead: 0x500 gives "0x500: an error of the
  // TPM's maker".
  std::string out = n.empty() ? fmt::format("{:#x}: {}", value, meaning())
                              : fmt::format("{} ({:#x}): {}", n, value, meaning());
  // Only the format-one branch of decode() sets a number, so the other formats add nothing here.
  switch (format) {
    case Format::Parameter:
      return out + fmt::format(", parameter {}", number);
    case Format::Handle:
      // Number 0 names no particular handle, so the suffix is left out; the same goes for sessions
      // below.
      return number ? out + fmt::format(", handle {}", number) : out;
    case Format::Session:
      return number ? out + fmt::format(", session {}", number) : out;
    default:
      return out;
  }
}

// Passing conditions, after which the same command may be sent again unchanged. The raw value can
// be compared directly because warnings carry no parameter, handle or session number.
bool ResponseCode::retry_later() const {
  return value == rc::retry || value == rc::yielded || value == rc::testing;
}

// Tpm::run() takes this as its cue to flush objects and sessions and try once more, so a code
// added here also triggers that flush.
bool ResponseCode::out_of_memory() const {
  return value == rc::object_memory || value == rc::session_memory;
}

}  // namespace tpm
