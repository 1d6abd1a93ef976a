/*
 * Encodes a PKCS #10 certification request in DER and wraps it as PEM. The inner information block
 * is encoded once, passed to the signer, checked against the public key and then copied byte for
 * byte into the outer sequence, so the signature covers exactly what is sent. The signer is a
 * callback, and the key pair overload simply supplies its own.
 */
#include "keys/certification_request.hpp"

#include <botan/der_enc.h>
#include <botan/pem.h>

#include "keys/public_key_info.hpp"

namespace keys {

Result<std::vector<std::uint8_t>> certification_request(const Subject& subject,
                                                        const PublicKey& key,
                                                        const RequestSigner& sign) {
  std::vector<std::uint8_t> info;
  Botan::DER_Encoder(info)
      .start_cons(Botan::SEQUENCE)
      .encode(std::size_t{0})  // version v1
      .raw_bytes(subject.to_der())
      .raw_bytes(subject_public_key_info(key))
      // attributes [0] IMPLICIT SET OF Attribute: present and empty
      .start_cons(Botan::ASN1_Tag(0), Botan::ASN1_Tag(Botan::CONSTRUCTED | Botan::CONTEXT_SPECIFIC))
      .end_cons()
      .end_cons();

  auto signature = sign(info);
  if (!signature) return std::unexpected(signature.error());
  // Catches a signer that does not hold the private half of `key`; its request would otherwise be
  // built and fail only at the recipient.
  if (auto ok = key.verify(info, *signature); !ok) return std::unexpected(ok.error());

  // The algorithm follows the key type, as does the signature format: DER (r, s) for P-256, 64 raw
  // bytes for Ed25519.
  const Botan::OID& algorithm =
      key.ecc_compact() != nullptr ? oid_ecdsa_with_sha256() : oid_ed25519();
  std::vector<std::uint8_t> request;
  Botan::DER_Encoder(request)
      .start_cons(Botan::SEQUENCE)
      .raw_bytes(info)
      .start_cons(Botan::SEQUENCE)
      .encode(algorithm)  // both without parameters (RFC 5758, RFC 8410)
      .end_cons()
      .encode(signature->data(), signature->size(), Botan::BIT_STRING)
      .end_cons();
  return request;
}

Result<std::vector<std::uint8_t>> certification_request(const Subject& subject,
                                                        const Keypair& keypair) {
  return certification_request(
      subject, keypair.public_key(),
      [&keypair](std::span<const std::uint8_t> info) { return keypair.sign(info); });
}

std::string certification_request_pem(std::span<const std::uint8_t> der) {
  return Botan::PEM_Code::encode(der.data(), der.size(), "CERTIFICATE REQUEST");
}

}  // namespace keys
