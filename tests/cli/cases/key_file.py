"""A key file as the device: what info, config, status, key, provision, test and bench print,
and what they do to the file."""

import json
import os
import re

import bench_figures
from cli_support import (COMPACT_KEY, Failure, expect, expect_key, expect_run, mode, read, run,
                         test_report, write)


def case_info_creates_missing_file(tmp):
    key = os.path.join(tmp, "gateway.key")
    doc = f'{{\n  "type": "ed25519",\n  "path": "{key}"\n}}\n'.encode()
    expect_run(["--device", key, "info"], out=doc)
    expect("new key file mode", oct(mode(key)), oct(0o600))
    data = read(key)
    expect("ed25519 key bytes", (len(data), data[0]), (65, 1))
    expect_run(["--device", "file://localhost" + key, "info"], out=doc)
    expect("file not rewritten by info", read(key), data)
    expect("no stray files", sorted(os.listdir(tmp)), ["gateway.key"])


def case_config_creates_nothing(tmp):
    key = os.path.join(tmp, "gateway.key")
    expect_run(["--device", key, "config"], out=f'{{\n  "path": "{key}"\n}}\n'.encode())
    expect("no file created", os.path.exists(key), False)


def case_key_generate_and_provision(tmp):
    key = os.path.join(tmp, "gateway.key")
    first, _ = expect_key(["--device", key, "key"])
    again, _ = expect_key(["--device", key, "key"])
    expect("key without --generate is stable", again, first)
    stored = read(key)
    os.chmod(key, 0o644)
    generated, _ = expect_key(["--device", key, "key", "--generate"])
    if generated == first:
        raise Failure("key --generate printed the old key")
    expect("replaced file mode", oct(mode(key)), oct(0o600))
    if read(key) == stored:
        raise Failure("key --generate left the file unchanged")
    write(key, COMPACT_KEY)
    compact, _ = expect_key(["--device", key, "key"])
    expect("ecc_compact key string prefix", compact[:2], "11")
    provisioned, _ = expect_key(["--device", key, "provision"])
    expect("provision writes an ed25519 key", (len(read(key)), read(key)[0]), (65, 1))
    if provisioned == compact:
        raise Failure("provision kept the old key")
    expect("provisioned file mode", oct(mode(key)), oct(0o600))
    expect("no stray files", sorted(os.listdir(tmp)), ["gateway.key"])


def case_test_command(tmp):
    key = os.path.join(tmp, "gateway.key")
    # Missing file: every test fails with the read error; nothing is created; status 0.
    missing = f"No such file or directory\\n\\nCaused by:\\n    reading {key}"  # as JSON writes it
    expect_run(["--device", key, "test"], out=test_report(
        [(f"miner_key({key})", "error", missing, "fail"), (f"sign({key})", "error", missing, "fail"),
         (f"ecdh({key})", "error", missing, "fail")], "fail"))
    expect("test created no file", os.path.exists(key), False)
    # ed25519 key file: no key agreement.
    ed, _ = expect_key(["--device", key, "key"])
    expect_run(["--device", key, "test"], out=test_report(
        [(f"miner_key({key})", "checks", ed, "pass"), (f"sign({key})", "checks", "ok", "pass"),
         (f"ecdh({key})", "error", "invalid curve error", "fail")], "fail"))
    # ecc_compact key file: all three pass.
    write(key, COMPACT_KEY)
    compact, _ = expect_key(["--device", key, "key"])
    expect_run(["--device", key, "test"], out=test_report(
        [(f"miner_key({key})", "checks", compact, "pass"), (f"sign({key})", "checks", "ok", "pass"),
         (f"ecdh({key})", "checks", "ok", "pass")], "pass"))
    expect("test does not rewrite", read(key), COMPACT_KEY)


def case_undecodable_file(tmp):
    key = os.path.join(tmp, "gateway.key")
    write(key, b"")
    report = b"Error: decode error\n\nCaused by:\n    missing type byte\n"
    for command in (["info"], ["key"], ["bench", "-i", "1"]):
        expect_run(["--device", key] + command, err=report, status=1)
    expect("undecodable file kept", read(key), b"")
    write(key, b"\x01" + b"\x00" * 10)
    expect_run(["--device", key, "key"], status=1,
               err=b"Error: signature error\n\nCaused by:\n    0: signature error: Keypair must be 64 bytes in length\n"
                   b"    1: Keypair must be 64 bytes in length\n")
    expect_key(["--device", key, "key", "--generate"])
    expect("replaced by --generate", len(read(key)), 65)


def status_doc(key_doc_bytes, key_type):
    """The status of a key file holding the key that `key` printed as key_doc_bytes."""
    doc = json.loads(key_doc_bytes)
    return (f'{{\n  "state": "key",\n  "key": "{doc["key"]}",\n  "name": "{doc["name"]}",\n'
            f'  "key_type": "{key_type}"\n}}\n').encode()


def case_status_of_key_file(tmp):
    key = os.path.join(tmp, "gateway.key")
    expect_run(["--device", key, "status"], out=b'{\n  "state": "absent"\n}\n')
    expect("status creates nothing", os.listdir(tmp), [])
    for contents, key_type in ((None, "ed25519"), (COMPACT_KEY, "ecc_compact")):
        if contents is None:
            key_printed = run("--device", key, "key")[0]
        else:
            write(key, contents)
            key_printed = run("--device", key, "key")[0]
        before = read(key)
        expect_run(["--device", key, "status"], out=status_doc(key_printed, key_type))
        expect(f"{key_type} file untouched by status", read(key), before)
    # A file that holds no key is the same error as for info, and stays as it is.
    write(key, b"")
    report = b"Error: decode error\n\nCaused by:\n    missing type byte\n"
    expect_run(["--device", key, "info"], err=report, status=1)
    expect_run(["--device", key, "status"], err=report, status=1)
    expect("undecodable file kept", read(key), b"")


def case_bench(tmp):
    key = os.path.join(tmp, "gateway.key")
    expect_run(["--device", key, "bench", "-i", "0"],
               out=b'{\n  "avg_ms": null,\n  "iterations": 0,\n  "rate": null\n}\n')
    expect("bench creates a missing key file", os.path.exists(key), True)
    out, err, status = run("--device", key, "bench", "-i", "+20")
    expect("bench stderr", (err, status), (b"", 0))
    m = re.fullmatch(rb'\{\n  "avg_ms": (\d+\.\d+),\n  "iterations": 20,\n  "rate": (\d+\.\d+|\d+(\.\d+)?e\d+|null)\n\}\n', out)
    if not m:
        raise Failure(f"bench document: {out!r}")
    if m.group(2) != b"null" and not bench_figures.agree(20, float(m.group(1)), float(m.group(2))):
        raise Failure(f"bench figures do not come from one total: {out!r}")
    out, err, status = run("--device", key, "bench")
    if b'"iterations": 100,' not in out or status != 0:
        raise Failure(f"default iterations: {out!r} {err!r}")


CASES = [
    case_info_creates_missing_file,
    case_config_creates_nothing,
    case_status_of_key_file,
    case_key_generate_and_provision,
    case_test_command,
    case_undecodable_file,
    case_bench,
]
