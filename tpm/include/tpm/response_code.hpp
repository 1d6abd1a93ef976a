#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A TPM response code taken apart: which format it has, the base code with its name, and for a
// format-one code the parameter, handle or session it blames.
namespace tpm {

namespace rc {
inline constexpr std::uint32_t success = 0x000;
inline constexpr std::uint32_t initialize = 0x100;
inline constexpr std::uint32_t failure = 0x101;
inline constexpr std::uint32_t nv_defined = 0x14C;
inline constexpr std::uint32_t auth_fail = 0x08E;
inline constexpr std::uint32_t bad_auth = 0x0A2;
inline constexpr std::uint32_t handle = 0x08B;
inline constexpr std::uint32_t object_memory = 0x902;
inline constexpr std::uint32_t session_memory = 0x903;
inline constexpr std::uint32_t yielded = 0x908;
inline constexpr std::uint32_t testing = 0x90A;
inline constexpr std::uint32_t lockout = 0x921;
inline constexpr std::uint32_t retry = 0x922;
}  // namespace rc

struct ResponseCode {
  enum class Format : std::uint8_t {
    Success,
    Error,      // format zero, TPM 2.0 error
    Warning,    // format zero with the severity bit: the command was not run, may pass later
    Parameter,  // format one, blaming parameter `number` (1-15)
    Handle,     // format one, blaming handle `number` (1-7; 0 when unspecified)
    Session,    // format one, blaming session `number` (1-7; 0 when unspecified)
    Vendor,     // format zero with the vendor bit: the TPM maker's own code
    Tpm12,      // format zero without the version bit: a TPM 1.2 code
    NotTpm,     // bits above the TPM's twelve are set: no TPM sends that
  };

  std::uint32_t value = 0;
  Format format = Format::Success;
  // The code without the parameter, handle or session number: 0x092 for 0x2D2. Format-zero codes
  // are their own base.
  std::uint32_t base = 0;
  std::uint8_t number = 0;

  static ResponseCode decode(std::uint32_t value);

  // "TPM_RC_SCHEME", "TPM_RC_NV_DEFINED"; empty for a code without a name here.
  std::string_view name() const;
  // What the code means, in a few words.
  std::string_view meaning() const;
  // "TPM_RC_SCHEME (0x2d2): unsupported or incompatible scheme, parameter 2".
  std::string text() const;

  // The TPM did not run the command and asks for it again (RETRY, YIELDED, TESTING).
  bool retry_later() const;
  // The TPM ran out of slots for loaded objects or sessions: flushing some lets it run.
  bool out_of_memory() const;
};

}  // namespace tpm
