/*
 * Encodes a public key as a DER SubjectPublicKeyInfo and wraps the same bytes in PEM, so both
 * forms come from one encoder.
 */
#include "keys/public_key_info.hpp"

#include <botan/der_enc.h>
#include <botan/pem.h>

namespace keys {

std::vector<std::uint8_t> subject_public_key_info(const PublicKey& key) {
  std::vector<std::uint8_t> der;
  Botan::DER_Encoder out(der);
  out.start_cons(Botan::SEQUENCE).start_cons(Botan::SEQUENCE);
  if (const auto* p256 = key.ecc_compact()) {
    const auto point = p256->to_uncompressed();
    // P-256 names its curve as a parameter after the algorithm; the Ed25519 branch writes the
    // algorithm alone, without parameters.
    out.encode(oid_ec_public_key()).encode(oid_prime256v1()).end_cons();
    out.encode(point.data(), point.size(), Botan::BIT_STRING);
  } else {
    const auto& encoding = key.ed25519()->to_bytes();
    out.encode(oid_ed25519()).end_cons();
    out.encode(encoding.data(), encoding.size(), Botan::BIT_STRING);
  }
  out.end_cons();
  return der;
}

std::string public_key_pem(const PublicKey& key) {
  return Botan::PEM_Code::encode(subject_public_key_info(key), "PUBLIC KEY");
}

}  // namespace keys
