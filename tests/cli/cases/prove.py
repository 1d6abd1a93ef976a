"""Proving and certifying the key of a key file: pubkey, sign, verify, csr, test --count. openssl
plays the station and the PKI (tests/common/pki_checks.py)."""

import json
import os
import re

import pki_checks
from cli_support import (COMPACT_KEY, Failure, expect, expect_doc, expect_key, expect_run, key_doc,
                         read, run, trace_lines, write)


# A main-network ecc_compact key with RFC 6979 A.2.5's scalar (its public point is compactable).
RFC6979_KEY = b"\x00" + bytes.fromhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721")
# The scalar n - 1: its public point -G is not compactable, so its key string names G.
NEGATED_G_KEY = b"\x00" + bytes.fromhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550")
SUBJECT = "serialNumber=SN 0042,CN=gw-0042,OU=Line 3,O=Example\\, Ltd,L=M\u00fcnchen,ST=Bayern,C=DE"


def key_files(tmp):
    """[(key type, key file, another unit's key file of the same type)] for both key types."""
    files = []
    for kind in ("ed25519", "ecc_compact"):
        unit, other = os.path.join(tmp, f"{kind}.key"), os.path.join(tmp, f"{kind}-other.key")
        if kind == "ed25519":
            expect_key(["--device", unit, "key"])
            expect_key(["--device", other, "key"])
        else:
            write(unit, RFC6979_KEY)
            write(other, COMPACT_KEY)
        files.append((kind, unit, other))
    return files


def case_pubkey_is_the_key_as_pem(tmp):
    for kind, unit, _ in key_files(tmp):
        before = read(unit)
        doc = expect_doc(["--device", unit, "pubkey"], ["key", "name", "pem"])
        key, name = key_doc(run("--device", unit, "key")[0])
        expect(f"{kind}: key and name as the key command prints them", (doc["key"], doc["name"]),
               (key, name))
        pki_checks.check_pubkey(doc)
        expect(f"{kind}: PEM key type", pki_checks.key_of_pem(doc["pem"])[0],
               {"ed25519": "ed25519", "ecc_compact": "p256"}[kind])
        expect(f"{kind}: key file untouched", read(unit), before)


def flipped(hex_text):
    """The signature with its last bit changed."""
    data = bytearray(bytes.fromhex(hex_text))
    data[-1] ^= 0x01
    return data.hex()


def case_sign_and_verify(tmp):
    message_file = os.path.join(tmp, "challenge.bin")
    write(message_file, bytes(range(256)) * 5)
    for kind, unit, other in key_files(tmp):
        pem = expect_doc(["--device", unit, "pubkey"], ["key", "name", "pem"])["pem"]
        other_doc = expect_doc(["--device", other, "pubkey"], ["key", "name", "pem"])
        for label, source, message, stdin_data in [
                ("hex", ["--message", "0102aBcD"], bytes.fromhex("0102abcd"), None),
                ("empty hex", ["--message", ""], b"", None),
                ("file", ["--file", message_file], read(message_file), None),
                ("standard input", ["--file", "-"], b"challenge 42 on stdin", b"challenge 42 on stdin")]:
            what = f"{kind}, message as {label}"
            doc = expect_doc(["--device", unit, "sign"] + source, ["key", "signature"], stdin_data)
            key, signature = doc["key"], doc["signature"]
            if kind == "ed25519":
                expect(f"{what}: Ed25519 signature length", len(signature), 128)
            # (openssl cannot check an empty message under Ed25519; verify below still does.)
            if pki_checks.openssl_verifies(pem, message, bytes.fromhex(signature)) is False:
                raise Failure(f"{what}: openssl refuses the signature {signature}")
            # verify takes exactly what sign printed, the message in either form.
            for given in (["--message", message.hex()], source):
                verified = expect_doc(["verify", "--key", key, "--signature", signature] + given,
                                      ["key", "valid"], stdin_data)
                expect(f"{what}: verify document", verified, {"key": key, "valid": True})
            # A changed message, a changed signature or another unit's key: refused by both.
            for change, (key_text, key_pem, sig, msg) in {
                    "changed message": (key, pem, signature, message + b"\x00"),
                    "changed signature": (key, pem, flipped(signature), message),
                    "another unit's key": (other_doc["key"], other_doc["pem"], signature, message),
            }.items():
                expect_run(["verify", "--key", key_text, "--signature", sig, "--message", msg.hex()],
                           err=b"Error: signature does not verify\n", status=1)
                if pki_checks.openssl_verifies(key_pem, msg, bytes.fromhex(sig)):
                    raise Failure(f"{what}, {change}: openssl accepts it")


def case_csr_is_signed_by_the_key(tmp):
    for kind, unit, _ in key_files(tmp):
        before = read(unit)
        key_pem = expect_doc(["--device", unit, "pubkey"], ["key", "name", "pem"])
        doc = expect_doc(["--device", unit, "csr", "--subject", SUBJECT], ["csr", "key"])
        expect(f"{kind}: the request's key string", doc["key"], key_pem["key"])
        pki_checks.check_csr(doc["csr"], key_pem["pem"], SUBJECT)
        expect(f"{kind}: key file untouched", read(unit), before)


def case_nothing_is_created_to_be_proved(tmp):
    """A key made a moment ago proves nothing: on a missing key file the commands fail."""
    missing = os.path.join(tmp, "gateway.key")
    for command in (["pubkey"], ["sign", "--message", "00"], ["csr", "--subject", "CN=a"]):
        expect_run(["--device", missing] + command, status=1,
                   err=f"Error: No such file or directory\n\nCaused by:\n    reading {missing}\n".encode())
    expect("nothing created", os.listdir(tmp), [])
    # A key whose key string names another key (a P-256 point that is not compactable) is
    # neither proved nor certified; key still prints it.
    write(missing, NEGATED_G_KEY)
    for command in (["pubkey"], ["sign", "--message", "00"], ["csr", "--subject", "CN=a"]):
        expect_run(["--device", missing] + command, status=1,
                   err=b"Error: the key pair's P-256 point is not compactable, so its key string "
                       b"names another key\n")
    expect_key(["--device", missing, "key"])
    expect("key file untouched", read(missing), NEGATED_G_KEY)


def case_bad_input_is_refused_before_the_device(tmp):
    """Each refusal is tested on a key file that does not exist: the input is checked first, so
    the error is the input's and nothing is created."""
    missing = os.path.join(tmp, "gateway.key")
    valid_key = "11jicrWchNjZSwnr5JJ2GV9crjNoe3pHyyW2oB7uJ3Bk28yMTJz"  # RFC6979_KEY's
    big = os.path.join(tmp, "big.bin")
    with open(big, "wb") as f:
        f.truncate(16 * 1024 * 1024 + 1)
    os.mkfifo(os.path.join(tmp, "fifo"))
    nofile = os.path.join(tmp, "no-such-file")
    verify = ["verify", "--key", valid_key, "--signature", "00"]
    for args, err in [
            (["sign", "--message", "abc"], "--message is not hex: it has an odd number of digits (3)"),
            (["sign", "--message", "0x00"], "--message is not hex: character 2 ('x') is not a hex digit"),
            (["sign"], "no message: give --message HEX or --file PATH"),
            (["sign", "--message", "00", "--file", big], "give the message once: --message or --file, not both"),
            (["sign", "--file", nofile], f'cannot read message file "{nofile}"\n\nCaused by:\n    No such file or directory'),
            (["sign", "--file", tmp], f'message file "{tmp}" is a directory, not a regular file'),
            (["sign", "--file", os.path.join(tmp, "fifo")], f'message file "{tmp}/fifo" is a FIFO, not a regular file'),
            (["sign", "--file", big], f'message file "{big}" is larger than 16 MiB (16777216 bytes)'),
            (["verify", "--key", valid_key, "--signature", "abc", "--message", ""],
             "--signature is not hex: it has an odd number of digits (3)"),
            (["verify", "--key", valid_key[:-1] + "2", "--signature", "00", "--message", ""],
             "--key is not a key string\n\nCaused by:\n    0: decode error\n    1: b58 decode error\n"
             "    2: checksum does not match"),
            (["verify", "--key", "0x12", "--signature", "00", "--message", ""],
             "--key is not a key string\n\nCaused by:\n    0: decode error\n    1: b58 decode error\n"
             "    2: character 1 ('0') is not a Base58 digit"),
            (verify, "no message: give --message HEX or --file PATH"),
            (verify + ["--file", big], f'message file "{big}" is larger than 16 MiB (16777216 bytes)'),
            (["csr", "--subject", ""], "subject is empty"),
            (["csr", "--subject", "CN=gw-0042,Example Ltd"], 'subject part "Example Ltd" is not attribute=value'),
            (["csr", "--subject", "CN=gw-0042,,C=DE"], "subject part 2 is empty"),
            (["csr", "--subject", "CN=a,E=x@example.com"],
             'subject part "E=x@example.com": unknown attribute "E" (known: CN, O, OU, C, L, ST, serialNumber)'),
            (["csr", "--subject", "C=Germany"], 'subject part "C=Germany": C must be two capital letters (ISO 3166)'),
            # Read elsewhere as another subject than typed: a hex escape, a dropped backslash,
            # a second attribute in the part; and characters no request should carry unseen.
            (["csr", "--subject", "CN=a\\41b"],
             'subject part "CN=a\\41b": "\\4" is not an escape (only \\, \\+ \\\\ and \\ before a blank are)'),
            (["csr", "--subject", "CN=a\\b"],
             'subject part "CN=a\\b": "\\b" is not an escape (only \\, \\+ \\\\ and \\ before a blank are)'),
            (["csr", "--subject", "CN=a+O=b"],
             'subject part "CN=a+O=b": an unescaped "+" would join attributes into one part, which csr '
             'does not do (write \\+ for a plus sign in a value)'),
            (["csr", "--subject", "CN=gw\n0042,O=x"], 'subject "CN=gw\\n0042,O=x" holds the control character \\n'),
            (["csr", "--subject", "CN=gw\t0042"], 'subject "CN=gw\\t0042" holds the control character \\t'),
            (["csr", "--subject", "CN=gw\x7f"], 'subject "CN=gw\\x7f" holds the control character \\x7f'),
            (["csr", "--subject", "CN=gw-\u202e2400"],
             'subject "CN=gw-\\u202e2400" holds the format character \\u202e')]:
        expect_run(["--device", missing] + args, err=f"Error: {err}\n".encode(), status=1)
    # The parser's refusals.
    expect_run(["--device", missing, "csr"], status=1,
               err=b"--subject is required\nRun with --help for more information.\n")
    expect_run(["verify", "--signature", "00", "--message", ""], status=1,
               err=b"--key is required\nRun with --help for more information.\n")
    for value, message in [("0", "number would be zero for non-zero type"),
                           ("3x", "invalid digit found in string"),
                           ("4294967296", "number too large to fit in target type")]:
        expect_run(["--device", missing, "test", "--count", value], status=1,
                   err=f"error: Invalid value for '--count <count>': {message}\n".encode())
    expect("nothing created", sorted(os.listdir(tmp)), ["big.bin", "fifo"])


def case_verify_opens_no_device(tmp):
    unit = os.path.join(tmp, "gateway.key")
    write(unit, RFC6979_KEY)
    doc = expect_doc(["--device", unit, "sign", "--message", "00"], ["key", "signature"])
    check = ["verify", "--key", doc["key"], "--signature", doc["signature"], "--message", "00"]
    want = json.dumps({"key": doc["key"], "valid": True}, indent=2).encode() + b"\n"
    # Not even checked: a URL no device has, the default chip (absent here), a key file that is
    # not there (and is not created).
    for device in (["--device", "tcp://nowhere"], [], ["--device", os.path.join(tmp, "none.key")]):
        expect_run(device + check, out=want)
    out, err, status = run("--verbose", *check)
    expect("verify --verbose", (out, status), (want, 0))
    trace, _ = trace_lines(err, 0)
    touched = [l for l in trace if re.search(rb" ms (sys|link|ecc|keyfile|device) ", l)]
    expect("device or file operations in the trace", touched, [])
    expect("nothing created", sorted(os.listdir(tmp)), ["gateway.key"])


def case_test_count_on_key_file(tmp):
    """On a key file --count is accepted and changes nothing."""
    for kind, unit, _ in key_files(tmp):
        plain = run("--device", unit, "test")
        expect(f"{kind}: test --count 3", run("--device", unit, "test", "--count", "3"), plain)
        expect(f"{kind}: test status", plain[2], 0)


CASES = [
    case_pubkey_is_the_key_as_pem,
    case_sign_and_verify,
    case_csr_is_signed_by_the_key,
    case_nothing_is_created_to_be_proved,
    case_bad_input_is_refused_before_the_device,
    case_verify_opens_no_device,
    case_test_count_on_key_file,
]
