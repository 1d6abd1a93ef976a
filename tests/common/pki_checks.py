"""What a PKI and a test station do with tarnwick's output, done by openssl: read the public key
PEM and find the key string's key in it, check signatures, check a certification request. Used by
the case files of tests/cli and tests/e2e; a failed check is the harness's Failure.
"""
import hashlib
import os
import subprocess
import tempfile

from harness import Failure

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
# SubjectPublicKeyInfo up to the key itself (RFC 5480, RFC 8410).
P256_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def key_of_key_string(text):
    """("p256", 04 || X || Y) or ("ed25519", 32 bytes): the key a key string names, read with its
    own decoder (Base58Check, tag byte, compact x)."""
    n = 0
    for c in text:
        if c not in B58:
            raise Failure(f"key string {text!r}: {c!r} is not a Base58 digit")
        n = n * 58 + B58.index(c)
    raw = b"\0" * (len(text) - len(text.lstrip("1"))) + n.to_bytes((n.bit_length() + 7) // 8, "big")
    payload, check = raw[:-4], raw[-4:]
    if len(payload) != 34 or hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4] != check:
        raise Failure(f"key string {text!r} is not Base58Check of 34 bytes")
    tag, key = payload[1], payload[2:]
    if tag & 0x0F == 1:
        return "ed25519", key
    x = int.from_bytes(key, "big")
    y = pow((x ** 3 - 3 * x + B) % P, (P + 1) // 4, P)  # P = 3 mod 4
    return "p256", b"\x04" + key + min(y, P - y).to_bytes(32, "big")


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True)


def key_of_pem(pem):
    """The key of a PEM public key as openssl reads it, in the form of key_of_key_string."""
    done = openssl("pkey", "-pubin", "-outform", "DER", data=pem.encode())
    if done.returncode != 0:
        raise Failure(f"openssl pkey -pubin cannot read the PEM: {done.stderr.decode().strip()}")
    der = done.stdout
    for kind, prefix, size in (("p256", P256_SPKI_PREFIX, 65), ("ed25519", ED25519_SPKI_PREFIX, 32)):
        if der.startswith(prefix) and len(der) == len(prefix) + size:
            return kind, der[len(prefix):]
    raise Failure(f"openssl read a key that is neither P-256 nor Ed25519: {der.hex()}")


def check_pubkey(doc):
    """openssl reads the document's PEM, and the PEM holds the key that its key string names."""
    if set(doc) != {"key", "name", "pem"}:
        raise Failure(f"pubkey document has the members {sorted(doc)}")
    if key_of_pem(doc["pem"]) != key_of_key_string(doc["key"]):
        raise Failure(f"the PEM is not the key {doc['key']}")


def openssl_verifies(pem, message, signature):
    """Whether openssl accepts the signature over the message under the PEM public key:
    `openssl dgst -sha256 -verify` for P-256, `openssl pkeyutl -verify -rawin` for Ed25519. None
    for an empty message under an Ed25519 key, which pkeyutl (OpenSSL 3.0) cannot take."""
    kind, _ = key_of_pem(pem)
    if kind == "ed25519" and not message:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        paths = {name: os.path.join(tmp, name) for name in ("key.pem", "message", "signature")}
        for name, data in (("key.pem", pem.encode()), ("message", message), ("signature", signature)):
            with open(paths[name], "wb") as f:
                f.write(data)
        if kind == "p256":
            args = ["dgst", "-sha256", "-verify", paths["key.pem"], "-signature", paths["signature"],
                    paths["message"]]
        else:
            args = ["pkeyutl", "-verify", "-pubin", "-inkey", paths["key.pem"], "-rawin",
                    "-in", paths["message"], "-sigfile", paths["signature"]]
        return openssl(*args).returncode == 0


def check_csr(csr_pem, pem, subject):
    """openssl verifies the request's signature, and the request holds the PEM's key and the
    subject as written (RFC 2253 form, most specific first)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "request.pem")
        with open(path, "w") as f:
            f.write(csr_pem)
        verified = openssl("req", "-in", path, "-verify", "-noout")
        if verified.returncode != 0:
            raise Failure(f"openssl req -verify: {verified.stderr.decode().strip()}")
        key = openssl("req", "-in", path, "-pubkey", "-noout").stdout.decode()
        if key != pem:
            raise Failure(f"the request holds the key\n{key}not\n{pem}")
        names = openssl("req", "-in", path, "-noout", "-subject", "-nameopt", "RFC2253,-esc_msb")
        if names.stdout.decode() != f"subject={subject}\n":
            raise Failure(f"the request's subject is {names.stdout.decode().strip()!r}, "
                              f"not {subject!r}")
