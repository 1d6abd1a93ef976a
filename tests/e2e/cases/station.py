"""The station's commands on a provisioned unit: proving the key and handing it to a PKI
(pubkey, sign, verify, csr), the sign test (test, test --count) and the bench."""

import json
import os
import re

import bench_figures
import pki_checks
from e2e_support import (BusLog, Failure, Rows, bus_untouched, case, expect, expect_result,
                         once_each, provisioned, report_of, verify)

# What the commands send the chip, as "opcode.param1": 40.00 GenKey of the slot's public key,
# 1b.00 Random, 16.43 Nonce into the message digest buffer, 41.a0 Sign of that buffer.
# The lock bytes (is the unit provisioned?), then the slot's public key.
READ_KEY = ["02.00", "40.00"]
SIGNATURE = ["1b.00", "16.43", "41.a0"]

SIGN_TEST_REPORT = b"""{
  "result": "fail",
  "tests": {
    "sign(0)": {
      "error": "signature error\\n\\nCaused by:\\n    0: signature error: timeout/retry error\\n    1: timeout/retry error",
      "result": "fail"
    }
  }
}
"""

TEST_COUNT_PASS_REPORT = b"""{
  "result": "pass",
  "tests": {
    "sign(0)": {
      "checks": "ok",
      "result": "pass"
    }
  }
}
"""

BENCH_DOC = rb'\{\n  "avg_ms": ([0-9]+(?:\.[0-9]+)?),\n  "iterations": %d,\n  "rate": ([0-9]+(?:\.[0-9]+)?)\n\}\n'

NO_BENCH = b'{\n  "avg_ms": null,\n  "iterations": 0,\n  "rate": null\n}\n'


def sent_commands(link, log):
    """The command packets of a bus log as "opcode.param1", in order, each sent once."""
    return once_each(link, [".".join(packet.split()[1:3]) for packet in BusLog(log).packets()])


def document(what, result):
    expect_result(what, result, 0, err=b"")
    return json.loads(result.out)


def station_loop(link):
    """The station loop: provision a unit, take its PEM, have it sign a challenge, check that on
    the station, and get a certification request that the PKI accepts."""
    unit = provisioned(link, seed=91)
    chip, key = unit.chip, unit.key

    log = link.path("pubkey.log")
    pubkey = document("pubkey", chip.run("pubkey", log=log))
    expect("pubkey: key string", pubkey["key"], key)
    pki_checks.check_pubkey(pubkey)
    expect("pubkey sent", sent_commands(link, log), READ_KEY)

    challenge = os.urandom(32)
    log = link.path("sign.log")
    signed = document("sign", chip.run("sign", "--message", challenge.hex(), log=log))
    expect("sign: key string", signed["key"], key)
    signature = bytes.fromhex(signed["signature"])
    expect("openssl accepts the signature",
           pki_checks.openssl_verifies(pubkey["pem"], challenge, signature), True)
    # The host hashes the challenge; the Nonce carries the digest, the chip signs it.
    expect("sign sent", sent_commands(link, log), READ_KEY + SIGNATURE)

    # The station: no device at all, and the simulated bus stays untouched.
    log = link.path("verify.log")
    verified = chip.run("verify", "--key", key, "--signature", signature.hex(), "--message",
                        challenge.hex(), log=log)
    expect_result("verify", verified, 0, err=b"",
                  out=f'{{\n  "key": "{key}",\n  "valid": true\n}}\n'.encode())
    bus_untouched(log)

    # Another unit's key, a changed challenge, a changed signature: refused by verify and openssl.
    other = document("other unit's pubkey", provisioned(link, "other", seed=92).chip.run("pubkey"))
    flip_last = lambda data: data[:-1] + bytes([data[-1] ^ 1])  # noqa: E731
    rows = Rows()
    for label, (key_string, pem, sig, message) in {
            "another unit's key": (other["key"], other["pem"], signature, challenge),
            "changed challenge": (key, pubkey["pem"], signature, flip_last(challenge)),
            "changed signature": (key, pubkey["pem"], flip_last(signature), challenge)}.items():
        with rows.row(label):
            expect_result("verify", link.tarnwick("verify", "--key", key_string, "--signature",
                                                  sig.hex(), "--message", message.hex()),
                          1, out=b"", err=b"Error: signature does not verify\n")
            expect("openssl accepts it", pki_checks.openssl_verifies(pem, message, sig), False)
    rows.check()

    subject = "CN=gw-0042,O=Example\\, Ltd,C=DE"
    log = link.path("csr.log")
    request = document("csr", chip.run("csr", "--subject", subject, log=log))
    expect("csr: key string", request["key"], key)
    pki_checks.check_csr(request["csr"], pubkey["pem"], subject)
    # The chip signs the digest of the request information, as for sign.
    expect("csr sent", sent_commands(link, log), READ_KEY + SIGNATURE)


def sign_test(link):
    """The sign test runs until the chip dies, then reports that failure."""
    unit = provisioned(link, seed=31)
    tested = unit.chip.run("test", die_after=25)
    expect_result("test", tested, 0, err=b"")
    # The report closes the output; every line before it is a signature over 01 02 n.
    expect("report", report_of(tested.out), SIGN_TEST_REPORT)
    verify(unit.key, tested.out)


def test_count(link):
    """test --count N: a sign test that ends with a verdict."""
    unit = provisioned(link, seed=93)
    chip, key = unit.chip, unit.key
    log = link.path("test.log")
    tested = chip.run("test", "--count", "3", log=log)
    expect_result("test --count 3", tested, 0, err=b"")
    expect("report", report_of(tested.out), TEST_COUNT_PASS_REPORT)
    expect("signature lines, each verified", verify(key, tested.out), 3)
    expect("test --count 3 sent", sent_commands(link, log), READ_KEY + SIGNATURE * 3)
    # The chip answers the lock read, the key read and one signature, then falls silent: the
    # second signature fails the test.
    died = chip.run("test", "--count", "3", die_after=5)
    expect_result("test --count 3 on a chip that dies", died, 0, err=b"")
    expect("report", report_of(died.out), SIGN_TEST_REPORT)
    expect("signature lines, each verified", verify(key, died.out), 1)


def bench(link):
    chip = provisioned(link, seed=41).chip
    log = link.path("bench.log")
    result = chip.run("bench", "-i", "5", log=log)
    expect_result("bench -i 5", result, 0, err=b"")
    expect("Sign commands of bench -i 5", BusLog(log).commands("41"), 5)
    m = re.fullmatch(BENCH_DOC % 5, result.out)
    if not m:
        raise Failure(f"bench printed {result.out!r}")
    # Each signature is the chip's Random, Nonce and Sign, nothing else; it takes at least their
    # busy times in the simulator (3 + 2 + 15 ms). Both figures must come from one measured total,
    # within what their rounding allows (bench_figures.py).
    expect("bench -i 5 sent", sent_commands(link, log), READ_KEY + SIGNATURE * 5)
    if not bench_figures.agree(5, float(m.group(1)), float(m.group(2)), 20):
        raise Failure(f"bench figures do not agree: {result.out!r}")
    expect_result("bench -i 0", chip.run("bench", "-i", "0"), 0, out=NO_BENCH, err=b"")


CASES = [
    case("sign_test", sign_test),
    case("station_loop", station_loop),
    case("test_count", test_count),
    case("bench", bench),
]
