#pragma once

#include <botan/secmem.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tpm/error.hpp"
#include "tpm/wire.hpp"

// The commands this library sends, marshalled by hand, and strict parsers of their responses:
// every size field must match the bytes it covers, and nothing is read past what arrived.
namespace tpm {

// The public area (TPMT_PUBLIC) of an ECC key, field by field.
struct EccPublic {
  std::uint16_t name_alg = alg::sha256;
  std::uint32_t attributes = 0;
  std::vector<std::uint8_t> auth_policy;
  // The symmetric algorithm of a storage key (TPMT_SYM_DEF_OBJECT); bits and mode only when not
  // NULL.
  std::uint16_t symmetric = alg::null;
  std::uint16_t symmetric_bits = 0;
  std::uint16_t symmetric_mode = 0;
  // The signing or key-exchange scheme; its hash only when not NULL.
  std::uint16_t scheme = alg::null;
  std::uint16_t scheme_hash = 0;
  std::uint16_t curve = curve_nist_p256;
  std::uint16_t kdf = alg::null;
  std::uint16_t kdf_hash = 0;
  std::vector<std::uint8_t> x;
  std::vector<std::uint8_t> y;

  friend bool operator==(const EccPublic&, const EccPublic&) = default;
};

// The TPMT_PUBLIC bytes of `key` (without the TPM2B size).
std::vector<std::uint8_t> marshal(const EccPublic& key);
// The ECC key in `bytes`, which must be exactly one TPMT_PUBLIC of type ECC with a scheme this
// library knows (NULL or one that takes only a hash); nothing otherwise.
std::optional<EccPublic> parse_ecc_public(std::span<const std::uint8_t> bytes);

// The TCG's standard ECC P-256 storage primary ("SRK") template: restricted, decrypt, fixedTPM,
// fixedParent, sensitiveDataOrigin, userWithAuth, noDA, AES-128-CFB, SHA-256 name, zero unique.
// The same template gives the same key on the same TPM, so it need not be kept.
EccPublic storage_primary_template();
// The unit key: P-256, unrestricted, sign and decrypt, scheme and KDF NULL (a key that does both
// may not fix its scheme; Sign names ECDSA/SHA-256 itself), fixedTPM, fixedParent,
// sensitiveDataOrigin, userWithAuth, noDA, SHA-256 name, empty authorisation and policy. noDA:
// an empty authorisation has nothing for the dictionary-attack protection to guard, and with it
// a wrong authorisation sent to the key never counts toward a lockout, nor does a lockout caused
// by other keys ever block it.
EccPublic unit_key_template();
// Whether `key` was made from unit_key_template(): the same attributes, scheme, symmetric
// algorithm, KDF, curve and name algorithm, and no policy. The point is the key's own. The
// template cannot show the key's authorisation: that takes a proof (policy_secret).
bool has_unit_key_template(const EccPublic& key);

// A command ready to send, with what its response carries.
struct Command {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> bytes;
  std::size_t response_handles = 0;  // handles before the parameters in a good response
  bool sessions = false;             // sent with the password session
};

Command get_capability(std::uint32_t capability, std::uint32_t property, std::uint32_t count);
Command read_public(std::uint32_t object);
Command create_primary(std::uint32_t hierarchy, const EccPublic& in_public);
Command create(std::uint32_t parent, const EccPublic& in_public);
Command load(std::uint32_t parent, std::span<const std::uint8_t> in_private,
             std::span<const std::uint8_t> in_public);
Command evict_control(std::uint32_t object, std::uint32_t persistent);
Command flush_context(std::uint32_t object);
// ECDSA with SHA-256 over `digest` (32 bytes), whatever the key's own scheme is.
Command sign(std::uint32_t key, std::span<const std::uint8_t> digest);
Command ecdh_zgen(std::uint32_t key, std::span<const std::uint8_t> x,
                  std::span<const std::uint8_t> y);
// A policy session that only checks authorisations: unbound, unsalted, no parameter encryption,
// SHA-256. It authorises nothing by itself and is flushed once used.
Command start_policy_session();
// PolicySecret in `session` naming `object`, authorised by the password session's empty
// password, without nonce, cpHash, policyRef or expiration: the TPM checks the object's
// authorisation and changes nothing but the session. A wrong authorisation is TPM_RC_BAD_AUTH
// for a noDA object; for any other it counts toward the dictionary-attack lockout.
Command policy_secret(std::uint32_t object, std::uint32_t session);

// A response whose header has been checked: its size field equals the bytes that arrived, its tag
// fits the command, and a refusal carries nothing but the header.
struct Response {
  std::uint16_t tag = 0;
  std::uint32_t code = 0;
  // Everything after the header. Responses may carry secrets (ECDH_ZGen's point), so every
  // copy of them is wiped when freed.
  Botan::secure_vector<std::uint8_t> body;
};

// The code of a well-formed header (size checks only), for a transport that must decide whether to
// retry before knowing which command it was.
Result<Response> parse_response(const Command& command, std::span<const std::uint8_t> bytes);

// A successful response's handles and parameter bytes, after checking the session area: with the
// password session the parameters are exactly parameterSize bytes and one empty-nonce-and-hmac
// session follows; without, the parameters run to the end.
struct Body {
  std::vector<std::uint32_t> handles;
  Botan::secure_vector<std::uint8_t> parameters;
};
Result<Body> parse_body(const Command& command, const Response& response);

struct CapabilityData {
  bool more = false;
  std::uint32_t capability = 0;
  std::vector<std::uint32_t> handles;                               // TPM_CAP_HANDLES
  std::vector<std::pair<std::uint32_t, std::uint32_t>> properties;  // TPM_CAP_TPM_PROPERTIES
};
Result<CapabilityData> parse_get_capability(const Body& body, std::uint32_t capability);

// An object's public area as the TPM holds it; `ecc` is set for an ECC key this library can read.
struct PublicArea {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> bytes;  // the TPMT_PUBLIC
  std::optional<EccPublic> ecc;
  std::vector<std::uint8_t> name;
};
Result<PublicArea> parse_read_public(const Body& body);

struct Created {
  std::vector<std::uint8_t> private_blob;  // TPM2B_PRIVATE's contents, for Load
  std::vector<std::uint8_t> public_bytes;  // TPM2B_PUBLIC's contents, for Load
  EccPublic key;
};
struct CreatedPrimary {
  std::uint32_t handle = 0;
  EccPublic key;
};
Result<CreatedPrimary> parse_create_primary(const Body& body);
Result<Created> parse_create(const Body& body);
// The loaded object's handle.
Result<std::uint32_t> parse_load(const Body& body);
// EvictControl and FlushContext answer with no parameters.
Result<void> parse_empty(const Command& command, const Body& body);

struct Signature {
  std::vector<std::uint8_t> r;
  std::vector<std::uint8_t> s;
};
Result<Signature> parse_sign(const Body& body);

// The new policy session's handle (0x03xxxxxx); the TPM's nonce is not needed.
Result<std::uint32_t> parse_start_auth_session(const Body& body);
// PolicySecret without expiration answers an empty timeout and a NULL ticket.
Result<void> parse_policy_secret(const Body& body);

// The shared point of ECDH_ZGen: a secret.
struct SharedPoint {
  Botan::secure_vector<std::uint8_t> x;
  Botan::secure_vector<std::uint8_t> y;
};
Result<SharedPoint> parse_ecdh_zgen(const Body& body);

}  // namespace tpm
