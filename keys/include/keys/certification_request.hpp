#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "keys/error.hpp"
#include "keys/keypair.hpp"
#include "keys/public_key.hpp"
#include "keys/subject.hpp"

// PKCS#10 certification requests (RFC 2986), assembled with Botan's DER encoder.
namespace keys {

// Signs the DER CertificationRequestInfo as a whole message: for P-256 an ECDSA signature over
// its SHA-256 digest in DER form, for Ed25519 the 64-byte signature.
using RequestSigner =
    std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t> info)>;

// The DER request for `key` under `subject`, with no attributes, signed by `sign` with
// ecdsa-with-SHA256 (P-256) or Ed25519. The signature is verified against `key` before the
// request is returned, so that no request whose signature a CA would refuse leaves the program:
// a Signature error when it does not verify. The signer's error comes back unchanged.
Result<std::vector<std::uint8_t>> certification_request(const Subject& subject,
                                                        const PublicKey& key,
                                                        const RequestSigner& sign);
// The same for a key pair's own public key, signed by the key pair (by the chip for a chip key
// pair, which gets the digest of the request information to sign).
Result<std::vector<std::uint8_t>> certification_request(const Subject& subject,
                                                        const Keypair& keypair);

// "-----BEGIN CERTIFICATE REQUEST-----", Base64 in lines of 64, the end line; each line ended by
// a line feed.
std::string certification_request_pem(std::span<const std::uint8_t> der);

}  // namespace keys
