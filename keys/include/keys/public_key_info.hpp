#pragma once

#include <botan/asn1_obj.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keys/public_key.hpp"

// The public key in the forms other systems take: the X.509 SubjectPublicKeyInfo (RFC 5280) and
// its PEM text. Built with Botan's DER encoder alone; nothing here can fail.
namespace keys {

// Algorithm identifiers.
// id-ecPublicKey (RFC 5480), with the named curve prime256v1 as its parameter.
inline const Botan::OID& oid_ec_public_key() {
  static const Botan::OID oid{1, 2, 840, 10045, 2, 1};
  return oid;
}
inline const Botan::OID& oid_prime256v1() {
  static const Botan::OID oid{1, 2, 840, 10045, 3, 1, 7};
  return oid;
}
// ecdsa-with-SHA256 (RFC 5758), no parameters.
inline const Botan::OID& oid_ecdsa_with_sha256() {
  static const Botan::OID oid{1, 2, 840, 10045, 4, 3, 2};
  return oid;
}
// id-Ed25519 (RFC 8410), for keys and signatures alike, no parameters.
inline const Botan::OID& oid_ed25519() {
  static const Botan::OID oid{1, 3, 101, 112};
  return oid;
}

// SEQUENCE { AlgorithmIdentifier, BIT STRING }: P-256 as id-ecPublicKey with prime256v1 and the
// uncompressed point 04 || X || Y (the whole point, also for a key that is not compactable);
// Ed25519 as id-Ed25519 and its 32-byte encoding.
std::vector<std::uint8_t> subject_public_key_info(const PublicKey& key);

// subject_public_key_info as PEM: "-----BEGIN PUBLIC KEY-----", Base64 in lines of 64, the end
// line, each line ended by a line feed.
std::string public_key_pem(const PublicKey& key);

}  // namespace keys
