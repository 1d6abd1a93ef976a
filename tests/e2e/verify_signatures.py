#!/usr/bin/env python3
"""Checks the signature lines that `tarnwick test` prints on a chip.

Usage: verify_signatures.py KEY_STRING OUTPUT_FILE     (or verify() from the end-to-end runner)

KEY_STRING is the "key" of `tarnwick key` for the slot. OUTPUT_FILE is the test command's
standard output: signature lines ("[48, 69, 2, ...]", DER bytes in decimal), then the JSON report.
The n-th line (n = 1, 2, ...) must be a P-256 ECDSA/SHA-256 signature over the bytes 01 02 n
(n wrapping at 256) under the slot's key; openssl does the verification, this script only turns
the key string into a public key. Prints the number of lines checked; exit status 1 with the
reasons on the first mismatch (verify() raises Mismatch instead).
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
# SubjectPublicKeyInfo of an uncompressed P-256 point, up to the 0x04 of the point itself.
SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")


class Mismatch(Exception):
    pass


def fail(why):
    raise Mismatch(f"verify_signatures: {why}")


def base58check_decode(text):
    n = 0
    for c in text:
        if c not in B58:
            fail(f"{c!r} is not a Base58 digit")
        n = n * 58 + B58.index(c)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    raw = b"\0" * (len(text) - len(text.lstrip("1"))) + raw
    payload, check = raw[:-4], raw[-4:]
    if hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4] != check:
        fail("key string checksum does not match")
    return payload


def public_key_der(key_string):
    payload = base58check_decode(key_string)
    # version byte 00, tag byte 00 (main network, compact P-256), then the 32-byte x
    if len(payload) != 34 or payload[:2] != b"\0\0":
        fail(f"key string holds {payload.hex()}, expected 00 00 and a 32-byte x")
    x = int.from_bytes(payload[2:], "big")
    rhs = (x * x * x - 3 * x + B) % P
    y = pow(rhs, (P + 1) // 4, P)  # P = 3 mod 4
    if y * y % P != rhs:
        fail("x of the key string is not on P-256")
    y = min(y, P - y)  # a compact key is the point whose y is the smaller root
    return SPKI_PREFIX + b"\x04" + payload[2:] + y.to_bytes(32, "big")


def verify(key_string, output):
    """The number of signature lines in `output` (the test command's standard output, text),
    each checked against the key; Mismatch on the first that does not verify."""
    lines = output.split("\n")
    report_at = lines.index("{") if "{" in lines else fail("no JSON report after the lines")
    json.loads("\n".join(lines[report_at:]))  # the report must parse and close the output
    signatures = lines[:report_at]
    if not signatures:
        fail("no signature line before the report")
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "key.der")
        with open(key, "wb") as f:
            f.write(public_key_der(key_string))
        for n, line in enumerate(signatures, start=1):
            if not (line.startswith("[") and line.endswith("]")):
                fail(f"line {n} is not a bracketed list: {line!r}")
            parts = line[1:-1].split(", ")
            if any(not p.isdigit() or int(p) > 255 for p in parts):
                fail(f"line {n} is not a list of decimal bytes: {line!r}")
            sig, msg = os.path.join(tmp, "sig"), os.path.join(tmp, "msg")
            with open(sig, "wb") as f:
                f.write(bytes(int(p) for p in parts))
            with open(msg, "wb") as f:
                f.write(bytes([1, 2, n % 256]))
            done = subprocess.run(
                ["openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", key,
                 "-signature", sig, msg], capture_output=True, text=True)
            if done.returncode != 0:
                fail(f"signature line {n} does not verify over 01 02 {n % 256:02x}: "
                     f"{(done.stdout + done.stderr).strip()}")
    return len(signatures)


def main():
    try:
        if len(sys.argv) != 3:
            fail("usage: verify_signatures.py KEY_STRING OUTPUT_FILE")
        print(verify(sys.argv[1], open(sys.argv[2], encoding="utf-8").read()))
    except Mismatch as e:
        print(e, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
