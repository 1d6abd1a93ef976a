#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The TPM's wire format: every integer big-endian, every variable-length field a TPM2B (a 16-bit
// size, then that many bytes). The constants are the few this library sends or checks.
namespace tpm {

namespace tag {
inline constexpr std::uint16_t no_sessions = 0x8001;
inline constexpr std::uint16_t sessions = 0x8002;
inline constexpr std::uint16_t auth_secret = 0x8023;
inline constexpr std::uint16_t hashcheck = 0x8024;
}  // namespace tag

namespace cc {
inline constexpr std::uint32_t evict_control = 0x120;
inline constexpr std::uint32_t create_primary = 0x131;
inline constexpr std::uint32_t startup = 0x144;
inline constexpr std::uint32_t policy_secret = 0x151;
inline constexpr std::uint32_t create = 0x153;
inline constexpr std::uint32_t ecdh_zgen = 0x154;
inline constexpr std::uint32_t load = 0x157;
inline constexpr std::uint32_t sign = 0x15D;
inline constexpr std::uint32_t flush_context = 0x165;
inline constexpr std::uint32_t read_public = 0x173;
inline constexpr std::uint32_t start_auth_session = 0x176;
inline constexpr std::uint32_t get_capability = 0x17A;
}  // namespace cc

namespace alg {
inline constexpr std::uint16_t rsa = 0x0001;
inline constexpr std::uint16_t aes = 0x0006;
inline constexpr std::uint16_t sha256 = 0x000B;
inline constexpr std::uint16_t null = 0x0010;
inline constexpr std::uint16_t ecdsa = 0x0018;
inline constexpr std::uint16_t ecc = 0x0023;
inline constexpr std::uint16_t cfb = 0x0043;
}  // namespace alg

inline constexpr std::uint16_t curve_nist_p256 = 0x0003;

namespace handle {
inline constexpr std::uint32_t owner = 0x40000001;
inline constexpr std::uint32_t null = 0x40000007;
inline constexpr std::uint32_t password_session = 0x40000009;  // TPM_RS_PW
// Loaded sessions are listed from the first HMAC session's handle; policy sessions follow.
inline constexpr std::uint32_t first_hmac_session = 0x02000000;
inline constexpr std::uint32_t first_policy_session = 0x03000000;
inline constexpr std::uint32_t first_transient = 0x80000000;
inline constexpr std::uint32_t first_persistent = 0x81000000;
inline constexpr std::uint32_t ek_certificate_rsa = 0x01C00002;
inline constexpr std::uint32_t ek_certificate_ecc = 0x01C0000A;
}  // namespace handle

// TPMA_OBJECT bits.
namespace attr {
inline constexpr std::uint32_t fixed_tpm = 1u << 1;
inline constexpr std::uint32_t fixed_parent = 1u << 4;
inline constexpr std::uint32_t sensitive_data_origin = 1u << 5;
inline constexpr std::uint32_t user_with_auth = 1u << 6;
inline constexpr std::uint32_t no_da = 1u << 10;
inline constexpr std::uint32_t restricted = 1u << 16;
inline constexpr std::uint32_t decrypt = 1u << 17;
inline constexpr std::uint32_t sign = 1u << 18;
}  // namespace attr

// TPM_SE: the kind of session StartAuthSession opens.
namespace session_type {
inline constexpr std::uint8_t policy = 0x01;
}  // namespace session_type

namespace cap {
inline constexpr std::uint32_t handles = 0x00000001;
inline constexpr std::uint32_t tpm_properties = 0x00000006;
}  // namespace cap

namespace pt {
inline constexpr std::uint32_t fixed = 0x100;  // first fixed property (TPM_PT_FAMILY_INDICATOR)
inline constexpr std::uint32_t level = 0x101;
inline constexpr std::uint32_t revision = 0x102;
inline constexpr std::uint32_t day_of_year = 0x103;
inline constexpr std::uint32_t year = 0x104;
inline constexpr std::uint32_t manufacturer = 0x105;
inline constexpr std::uint32_t vendor_string_1 = 0x106;  // ..._4 is 0x109
inline constexpr std::uint32_t firmware_version_1 = 0x10B;
inline constexpr std::uint32_t firmware_version_2 = 0x10C;
}  // namespace pt

// A TPM command or response is at most this long here (the common TPM buffer size); anything
// claiming more is not believed.
inline constexpr std::size_t max_message_size = 4096;
inline constexpr std::size_t header_size = 10;

// Appends big-endian fields to a byte string.
class Writer {
 public:
  Writer& u8(std::uint8_t value);
  Writer& u16(std::uint16_t value);
  Writer& u32(std::uint32_t value);
  Writer& bytes(std::span<const std::uint8_t> value);
  // A TPM2B: the 16-bit size, then the bytes (at most 0xFFFF of them).
  Writer& tpm2b(std::span<const std::uint8_t> value);
  const std::vector<std::uint8_t>& data() const { return data_; }
  std::vector<std::uint8_t> take() { return std::move(data_); }

 private:
  std::vector<std::uint8_t> data_;
};

// Reads big-endian fields from a byte string and never past its end: the first read that would
// fails the reader for good, later reads return zero or empty, and ok() says whether all fit.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::span<const std::uint8_t> bytes(std::size_t count);
  // A TPM2B's contents.
  std::span<const std::uint8_t> tpm2b();
  // Fails the reader: a value was read that the structure does not allow.
  void fail() { ok_ = false; rest_ = {}; }

  bool ok() const { return ok_; }
  std::size_t remaining() const { return rest_.size(); }
  // Every byte read and none left over: the strict end of a structure.
  bool done() const { return ok_ && rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
  bool ok_ = true;
};

}  // namespace tpm
