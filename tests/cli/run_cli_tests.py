#!/usr/bin/env python3
"""End-to-end tests of the tarnwick executable: run it as a user would and compare standard
output, standard error and exit status to the byte.

Usage:
    run_cli_tests.py [GROUP ...]        run the named groups (default: all)
    run_cli_tests.py --list             list the groups

Environment:
    TARNWICK_BIN     the executable to test (default: the build's own, passed in by CTest)
    TARNWICK_RUNNER  optional wrapper command, e.g. "qemu-aarch64-static" (default: none)

Exit status 0 when every case passed. The last line is "N passed, N failed".
"""

import json
import os
import re
import shlex
import signal
import socket
import stat
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import bench_figures  # noqa: E402
import pki_checks  # noqa: E402
from harness import (ROOT, RUNNER, Failure, Rows, error_doc, expect, has_line,  # noqa: E402
                     invalid_device, key_doc, run_cases, run_process, text_report, trace_lines)

BIN = os.environ.get("TARNWICK_BIN", "tarnwick")

HELP = (
    "Tarnwick \n"
    "Usage: tarnwick [OPTIONS] [SUBCOMMAND]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Prints help information\n"
    "  -V,--version                Prints version information\n"
    "  --device <device>=ecc://i2c-1\n"
    "                              The security device to use\n"
    "  --error-format <format>:{text,json}\n"
    "                              How a failure is reported on standard error: text, or json for"
    " scripts\n"
    "  --verbose                   Writes a trace of every device operation to standard error"
    " (see the man page)\n"
    "\n"
    "Subcommands:\n"
    "  info                        Get ecc chip information\n"
    "  status                      Show what the device is and how far it has come, changing"
    " nothing\n"
    "  detect                      Look for chips on every I2C bus and on the serial ports given;"
    " no device is opened\n"
    "  key                         Prints public key information for a given slot\n"
    "  provision                   Configures the ECC for gateway/miner use. This includes"
    " configuring slot and key configs for \u2020he given slot, locking the data and config zone"
    " and generating an ecc compact key in the configured slot\n"
    "  config                      Gets the zone, slot or key config for a given ecc slot\n"
    "  test                        Read the slot configuration for a given slot\n"
    "  bench                       Run a benchmark test\n"
    "  pubkey                      Prints the public key of the device's key pair as PEM"
    " (SubjectPublicKeyInfo), with its key string and name\n"
    "  sign                        Signs a message with the device's key pair\n"
    "  verify                      Checks a signature against a key string; no device is opened\n"
    "  csr                         Prints a certificate signing request (PKCS#10) for the device's"
    " key, signed by it\n"
    "  help                        Prints this message or the help of the given subcommand(s)\n"
    "\n"
    "Shell completion: tarnwick --completion bash (or zsh) prints the script that the package"
    " installs; source it, or put it where the shell looks for completions.\n"
).encode()

KEY_HELP = (
    "Prints public key information for a given slot.\n"
    "\n"
    "WARNING: Using the generate option will generate a new keypair in the given slot.\n"
    "Usage: tarnwick key [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Prints help information\n"
    "  -V,--version                Prints version information\n"
    "  --generate                  Generate a new private key in the slot. WARNING: This will"
    " overwrite the existing key in the slot\n"
    "\n"
).encode()

BENCH_HELP = (
    "Run a benchmark test.\n"
    "\n"
    "This reports number of signing operations per second a security part can handle\n"
    "Usage: tarnwick bench [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Prints help information\n"
    "  -V,--version                Prints version information\n"
    "  -i,--iterations <iterations>=100\n"
    "                              Number of iterations to use for test\n"
    "\n"
).encode()

def run(*args, preexec=None, stdout=subprocess.PIPE, stdin_data=None):
    """Runs tarnwick with the arguments (and stdin_data on standard input, else nothing); returns
    (stdout bytes, stderr bytes, status)."""
    return run_process(RUNNER + [BIN, *args], stdout=stdout, preexec=preexec, timeout=120,
                       stdin_data=stdin_data)


def expect_run(args, out=b"", err=b"", status=0, **kw):
    got = run(*args, **kw)
    expect(f"tarnwick {args!r} stdout", got[0], out)
    expect(f"tarnwick {args!r} stderr", got[1], err)
    expect(f"tarnwick {args!r} status", got[2], status)
    return got


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def invalid_iterations(message):
    return f"error: Invalid value for '--iterations <iterations>': {message}\n".encode()


# A main-network ecc_compact key: tag 0x00 and the scalar 1 (its public point, the generator, is
# compactable).
COMPACT_KEY = b"\x00" + b"\x00" * 31 + b"\x01"


# ---------------------------------------------------------------------------------------------
# Groups of cases. Each case is a function taking a fresh temporary directory.

def case_no_subcommand(tmp):
    expect_run([], err=HELP, status=1)
    # The device is not even checked.
    expect_run(["--device", "tcp://nowhere"], err=HELP, status=1)


def project_version():
    """The version in project() of the top-level CMakeLists.txt, the one place it is set."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(tarnwick VERSION ([0-9.]+) ", f.read(), re.M).group(1)


def case_help_and_version(tmp):
    version_line = f"tarnwick {project_version()}\n".encode()
    expect_run(["-V"], out=version_line)
    expect_run(["--version"], out=version_line)
    expect_run(["--device", "tcp://x", "-V"], out=version_line)
    expect_run(["-h"], out=HELP)
    expect_run(["--device", "bogus", "--help"], out=HELP)
    expect_run(["help"], out=HELP)
    expect_run(["help", "key"], out=KEY_HELP)
    expect_run(["key", "--help"], out=KEY_HELP)
    expect_run(["bench", "-h"], out=BENCH_HELP)
    expect_run(["help", "nope"], err=b"error: The subcommand 'nope' wasn't recognized\n", status=1)


def case_parser_errors(tmp):
    key = os.path.join(tmp, "k")
    expect_run(["info", "--device", key],
               err=f"The following arguments were not expected: {key} --device\n"
                   "Run with --help for more information.\n".encode(), status=1)
    expect_run(["--device", key, "--device", key, "info"],
               err=b"--device: At Most 1 required but received 2\nRun with --help for more information.\n",
               status=1)
    expect_run(["nope"], err=b"The following argument was not expected: nope\n"
                              b"Run with --help for more information.\n", status=1)
    expect_run(["--device"], err=b"--device: 1 required <device> missing\n"
                                  b"Run with --help for more information.\n", status=1)
    expect(f"no file created at {key}", os.path.exists(key), False)


def case_detect_serial_port_refused(tmp):
    """A --serial URL that holds more than the port's node is refused before anything is opened:
    a port has no bus address, and detect uses no slot."""
    for port in ("ecc://ttyS1:96", "ecc://ttyS1?slot=2", "ecc://"):
        expect_run(["detect", "--serial", "/dev/ttyNONE7", "--serial", port], status=1,
                   err=f"--serial: not a serial port: {port} (a port is ecc://<node> for "
                       f"/dev/<node>, or its path: ecc://ttyS1 or /dev/ttyS1)\n"
                       f"Run with --help for more information.\n".encode())


def case_generate_takes_no_value(tmp):
    key = os.path.join(tmp, "k")
    write(key, COMPACT_KEY)
    for arg in ("--generate=yes", "--generate=true", "--generate=no", "--generate="):
        expect_run(["--device", key, "key", arg], status=1,
                   err=b"--generate was given a disallowed flag override\n"
                       b"Run with --help for more information.\n")
    expect("key file untouched", (read(key), sorted(os.listdir(tmp))), (COMPACT_KEY, ["k"]))


def case_iterations_check(tmp):
    key = os.path.join(tmp, "k")
    for value, message in [("1.5", "invalid digit found in string"),
                           ("+", "invalid digit found in string"),
                           (" 1", "invalid digit found in string"),
                           ("4294967296", "number too large to fit in target type"),
                           ("", "cannot parse integer from empty string")]:
        expect_run(["--device", key, "bench", "-i", value], err=invalid_iterations(message), status=1)
    expect(f"no file created at {key}", os.path.exists(key), False)


def case_device_url_errors(tmp):
    for url, message in [
            ("tcp://i2c-1", 'invalid device url "tcp://i2c-1"'),
            ("ECC://i2c-1", 'invalid device url "ECC://i2c-1"'),
            ("file:///var/lib/key", 'invalid device url "file:///var/lib/key": InvalidUri(InvalidFormat)'),
            ("dir/keyfile", 'invalid device url "dir/keyfile": InvalidUri(InvalidFormat)'),
            ("", 'invalid device url "": InvalidUri(Empty)'),
            ("/my key", 'invalid device url "/my key": InvalidUri(InvalidUriChar)'),
            ("ecc://a:1:2", 'invalid device url "ecc://a:1:2": InvalidUri(InvalidAuthority)'),
            ("ecc://i2c-1?slot=256", "invalid uri argument for slot: ParseIntError { kind: PosOverflow }"),
            ("ecc://i2c-1?slot=", "invalid uri argument for slot: ParseIntError { kind: Empty }"),
            ("ecc://i2c-1?slot=-1", "invalid uri argument for slot: ParseIntError { kind: InvalidDigit }"),
            ("ecc://tarnwick-no-such-bus", "ecc608 error")]:
        expect_run(["--device", url, "info"], err=invalid_device(message), status=1)
    # A file URL's path is taken as written: "%20" would name a file with "%20" in its name,
    # not the blank it stands for elsewhere. A bare path keeps its "%".
    os.mkdir(os.path.join(tmp, "k"))
    url = f"file://localhost{tmp}/k/p%20q.key"
    for command in (["info"], ["key", "--generate"], ["provision"]):
        expect_run(["--device", url] + command, status=1, err=invalid_device(
            f'invalid device url "{url}": a file:// URL\'s path may not contain "%" (escapes are '
            f"not decoded; give the key file's path itself)"))
    expect("nothing created", os.listdir(os.path.join(tmp, "k")), [])
    expect_key(["--device", f"{tmp}/k/p%20q.key", "key"])
    expect("a bare path keeps its %", os.listdir(os.path.join(tmp, "k")), ["p%20q.key"])
    # The default device is the chip on /dev/i2c-1, which this machine does not have.
    if not os.path.exists("/dev/i2c-1"):
        expect_run(["config"], err=invalid_device("ecc608 error"), status=1)


def case_bare_device_texts(tmp):
    """A text without a scheme and without a leading "/" reads as a key file with the empty path,
    which names nothing: config shows it and test reports its read errors, as they always did; no
    command answers 0 with another document, every other one names the form most likely meant,
    and nothing is created or written in the working directory."""
    work = os.path.join(tmp, "work")
    os.mkdir(work)
    in_work = {"preexec": lambda: os.chdir(work)}
    rows = Rows()
    for text, meant in [
            ("i2c-1", "for a secure element on /dev/i2c-1 use ecc://i2c-1"),
            ("ttyS1", "for a secure element on /dev/ttyS1 use ecc://ttyS1"),
            ("ecc:i2c-0", "for a secure element on /dev/i2c-0 use ecc://i2c-0"),
            ("tpm:tpmrm0", "for a TPM on /dev/tpmrm0 use tpm://tpmrm0"),
            ("tpmrm0", "for a TPM on /dev/tpmrm0 use tpm://tpmrm0"),
            ("unit.key", f"for unit.key in {work} use {work}/unit.key")]:
        with rows.row(text):
            hint = (f'device "{text}" names no key file (a key file is named by its absolute '
                    f"path); {meant}")
            expect_run(["--device", text, "status"], err=f"Error: {hint}\n".encode(), status=1,
                       **in_work)
            for doing, commands in [
                    ("writing", (["info"], ["key"], ["key", "--generate"], ["provision"],
                                 ["bench", "-i", "1"])),
                    ("reading", (["pubkey"], ["sign", "--message", "00"],
                                 ["csr", "--subject", "CN=a"]))]:
                for command in commands:
                    expect_run(["--device", text] + command, status=1, **in_work, err=(
                        f"Error: No such file or directory\n\nCaused by:\n    0: {doing} \n"
                        f"    1: {hint}\n").encode())
            # The kinds a station branches on: the slip is the operator's; the others keep theirs.
            for command, kind in [(["status"], "usage"), (["provision"], "bad-key-file")]:
                _, err, _ = run("--error-format", "json", "--device", text, *command, **in_work)
                expect(f"{command} kind", error_doc(err)["kind"], kind)
            expect_run(["--device", text, "config"], out=b'{\n  "path": ""\n}\n', **in_work)
            missing = "No such file or directory\\n\\nCaused by:\\n    reading "
            expect_run(["--device", text, "test"], **in_work, out=test_report(
                [("miner_key()", "error", missing, "fail"), ("sign()", "error", missing, "fail"),
                 ("ecdh()", "error", missing, "fail")], "fail"))
            # Not even for a moment: a copy of a new private key in a temporary file.
            for command in (["provision"], ["key", "--generate"], ["info"]):
                _, err, _ = run("--verbose", "--device", text, *command, **in_work)
                expect(f"{command}: key-file operations traced",
                       [line for line in err.split(b"\n") if b" keyfile " in line], [])
            expect("nothing created", os.listdir(work), [])
    # In /dev the text names no node either: it is not taken for a key file there.
    with rows.row("in /dev"):
        expect_run(["--device", "i2c-1", "status"], status=1, preexec=lambda: os.chdir("/dev"),
                   err=b'Error: device "i2c-1" names no key file (a key file is named by its '
                       b"absolute path); for a secure element on /dev/i2c-1 use ecc://i2c-1\n")
        expect_run(["--device", "i2c-1", "config"], out=b'{\n  "path": ""\n}\n',
                   preexec=lambda: os.chdir("/dev"))
    rows.check()


def case_bus_addresses(tmp):
    """A port that is not a decimal 7-bit address is refused before any bus is opened: the default
    bus does not exist here, so an attempt to open it would end in "ecc608 error" instead."""
    generic = "not a decimal 7-bit address from 8 to 119"
    for port, why in [
            ("0x35", "hexadecimal 0x35 is decimal 53; write 53"),
            ("0xC0", "hexadecimal 0xC0 is decimal 192, the 8-bit form of the 7-bit address 96; write 96"),
            ("192", "192 is the 8-bit form of the 7-bit address 96; write 96"),
            ("abc", generic),
            ("", generic),
            ("70000", "not a 7-bit address from 8 to 119"),
            ("7", "not a 7-bit address from 8 to 119"),
            ("127", "not a 7-bit address from 8 to 119"),
            ("120", "120 is the 8-bit form of the 7-bit address 60; write 60")]:
        for command in (["info"], ["provision"]):
            expect_run(["--device", f"ecc://tarnwick-no-such-bus:{port}?slot=1"] + command, status=1,
                       err=invalid_device(f'invalid bus address "{port}": {why}'))
    # A good address gets as far as opening the bus.
    for port in ("8", "96", "119"):
        expect_run(["--device", f"ecc://tarnwick-no-such-bus:{port}", "info"], status=1,
                   err=invalid_device("ecc608 error"))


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


def expect_key(args):
    out, err, status = run(*args)
    expect(f"tarnwick {args!r} stderr", err, b"")
    expect(f"tarnwick {args!r} status", status, 0)
    return key_doc(out)


def test_report(entries, overall):
    lines = ["{", f'  "result": "{overall}",', '  "tests": {']
    body = []
    for name, member, value, verdict in sorted(entries):
        body.append(f'    "{name}": {{\n      "{member}": "{value}",\n      "result": "{verdict}"\n    }}')
    lines.append(",\n".join(body))
    lines += ["  }", "}"]
    return ("\n".join(lines) + "\n").encode()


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


def snapshot(path):
    """What must not change about a file-system object: its type, mode, identity, device number,
    size, modification time, and for a directory its entries."""
    st = os.lstat(path)
    snap = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_ino, st.st_rdev, st.st_size,
            st.st_mtime_ns)
    if stat.S_ISDIR(st.st_mode):
        snap += (tuple(sorted(os.listdir(path))),)
    return snap


ALL_COMMANDS = (["info"], ["key"], ["key", "--generate"], ["provision"], ["test"], ["config"],
                ["bench", "-i", "1"])


def case_special_files_are_refused(tmp):
    """Anything but a regular file is refused with its path and kind, and left as it was; no
    command hangs on a FIFO without a writer."""
    objects = []  # (path, kind in the message)
    os.mkdir(os.path.join(tmp, "dir"))
    write(os.path.join(tmp, "dir", "inside"), b"x")
    objects.append((os.path.join(tmp, "dir"), "a directory"))
    os.mkfifo(os.path.join(tmp, "fifo"))
    objects.append((os.path.join(tmp, "fifo"), "a FIFO"))
    os.symlink("fifo", os.path.join(tmp, "link-to-fifo"))
    objects.append((os.path.join(tmp, "link-to-fifo"), "a FIFO"))
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(os.path.join(tmp, "sock"))
    sock.close()
    objects.append((os.path.join(tmp, "sock"), "a socket"))
    # Device nodes of our own, never the machine's /dev (needs root, as CI runs).
    try:
        os.mknod(os.path.join(tmp, "i2c-1"), stat.S_IFCHR | 0o600, os.makedev(89, 1))
        objects.append((os.path.join(tmp, "i2c-1"), "a character device"))
        os.mknod(os.path.join(tmp, "loop0"), stat.S_IFBLK | 0o600, os.makedev(7, 0))
        objects.append((os.path.join(tmp, "loop0"), "a block device"))
    except PermissionError:
        print("note: not root, device-node rows skipped")
    before = {p: snapshot(p) for p, _ in objects}
    listing = sorted(os.listdir(tmp))
    for path, kind in objects:
        refusal = invalid_device(f'key file "{path}" is {kind}, not a regular file')
        for command in ALL_COMMANDS:
            expect_run(["--device", path] + command, err=refusal, status=1)
        expect_run(["--device", "file://localhost" + path, "provision"], err=refusal, status=1)
    expect("objects unchanged", {p: snapshot(p) for p, _ in objects}, before)
    expect("nothing created", sorted(os.listdir(tmp)), listing)


def in_dev(path, name):
    return invalid_device(f'key file "{path}" is in /dev, which holds device nodes, not key files; '
                          f'for a secure element on /dev/{name} use ecc://{name}')


def case_paths_in_dev_are_refused(tmp):
    """A key file directly in /dev is a slip for the chip's URL: refused from the text alone,
    whether the node exists or not, and nothing is ever made there. The names are our own, so
    that a program that failed this could not replace a node of the machine's."""
    absent = "/dev/tarnwick-no-such-node"
    made = [absent, "/dev/tarnwick-i2c-9", "/dev/tarnwick-tty"]
    try:
        for url, path, name in [
                (absent, absent, "tarnwick-no-such-node"),
                ("/dev/tarnwick-i2c-9", "/dev/tarnwick-i2c-9", "tarnwick-i2c-9"),
                ("//dev//tarnwick-tty", "//dev//tarnwick-tty", "tarnwick-tty"),
                ("/dev/./tarnwick-i2c-9", "/dev/./tarnwick-i2c-9", "tarnwick-i2c-9"),
                ("/dev/shm/../tarnwick-i2c-9", "/dev/shm/../tarnwick-i2c-9", "tarnwick-i2c-9"),
                ("file://localhost/dev/tarnwick-i2c-9", "/dev/tarnwick-i2c-9", "tarnwick-i2c-9")]:
            for command in (["provision"], ["key", "--generate"], ["info"], ["config"]):
                expect_run(["--device", url] + command, err=in_dev(path, name), status=1)
        # The chip's query on a key file's URL: refused for the query before anything else.
        url = "file://localhost/dev/tarnwick-i2c-9?slot=1"
        expect_run(["--device", url, "provision"], status=1, err=invalid_device(
            f'invalid device url "{url}": a key-file path may not contain "?" or "#"'))
        # An existing node is refused the same way (only commands that would merely read it, so
        # that a failure here could not replace the machine's /dev/null).
        for command in (["info"], ["key"], ["test"], ["config"]):
            expect_run(["--device", "/dev/null"] + command, err=in_dev("/dev/null", "null"), status=1)
        expect("/dev/null still a character device", stat.S_ISCHR(os.stat("/dev/null").st_mode), True)
        # Detours through symbolic links end in /dev too.
        detour = os.path.join(tmp, "detour.key")
        os.symlink(absent, detour)
        os.symlink("/dev", os.path.join(tmp, "devdir"))
        via_dir = os.path.join(tmp, "devdir", "tarnwick-no-such-node")
        for path in (detour, via_dir):
            for command in (["provision"], ["info"]):
                expect_run(["--device", path] + command, err=in_dev(path, "tarnwick-no-such-node"),
                           status=1)
        expect("nothing made in /dev", [p for p in made if os.path.lexists(p)], [])
    finally:
        for p in made:
            if os.path.lexists(p) and stat.S_ISREG(os.lstat(p).st_mode):
                os.unlink(p)
    # A subdirectory of /dev is an ordinary place.
    if os.path.isdir("/dev/shm"):
        key = f"/dev/shm/tarnwick-cli-{os.getpid()}.key"
        try:
            expect_run(["--device", key, "info"],
                       out=f'{{\n  "type": "ed25519",\n  "path": "{key}"\n}}\n'.encode())
        finally:
            if os.path.lexists(key):
                os.unlink(key)


def case_query_or_fragment_is_refused(tmp):
    """A "?" or "#" would start a query or a fragment, and the text before it names another file:
    here another unit's key, which must be neither read, created nor replaced."""
    unit = os.path.join(tmp, "unit")
    write(unit, COMPACT_KEY, 0o600)
    before = snapshot(unit)
    for name in ("unit#7.key", "unit?b.key", "unit?x=1", "unit#frag", "unit?", "unit#"):
        path = os.path.join(tmp, name)
        for text in (path, "file://localhost" + path):
            refusal = invalid_device(
                f'invalid device url "{text}": a key-file path may not contain "?" or "#"')
            for command in ALL_COMMANDS:
                expect_run(["--device", text] + command, err=refusal, status=1)
    expect("unit unchanged", (read(unit), snapshot(unit)), (COMPACT_KEY, before))
    expect("nothing created", sorted(os.listdir(tmp)), ["unit"])


def case_longest_names_work(tmp):
    """Every name the file system takes can be a key file: the temporary file beside it has a
    name of its own length, not the key file's name with more added."""
    for length in (244, 255):
        key = os.path.join(tmp, "k" * length)
        first, _ = expect_key(["--device", key, "key", "--generate"])
        second, _ = expect_key(["--device", key, "key", "--generate"])
        if first == second:
            raise Failure(f"{length}-byte name: key --generate kept the old key")
        expect_key(["--device", key, "provision"])
        expect_run(["--device", key, "info"],
                   out=f'{{\n  "type": "ed25519",\n  "path": "{key}"\n}}\n'.encode())
    expect("no stray files", sorted(os.listdir(tmp)), ["k" * 244, "k" * 255])


def case_long_file_is_not_read_whole(tmp):
    key = os.path.join(tmp, "long.key")
    data = COMPACT_KEY + b"\0" * 300
    write(key, data)
    for command in (["key"], ["info"], ["bench", "-i", "1"]):
        expect_run(["--device", key] + command, status=1,
                   err=f'Error: key file "{key}" is longer than 256 bytes, too long for a key\n'.encode())
    expect("long file kept", read(key), data)


def case_write_errors(tmp):
    """The operating system's text alone does not say which file or folder it was about: a cause
    line names the key file."""
    key = os.path.join(tmp, "no-such-dir", "gateway.key")
    plain = os.path.join(tmp, "plain")
    write(plain, b"x")
    under_file = os.path.join(plain, "unit.key")
    rows = Rows()
    for command, path, err in [
            (["info"], key, f"No such file or directory\n\nCaused by:\n    writing {key}"),
            (["key", "--generate"], key, f"No such file or directory\n\nCaused by:\n    writing {key}"),
            (["sign", "--message", "00"], key,
             f"No such file or directory\n\nCaused by:\n    reading {key}"),
            (["provision"], under_file, f"Not a directory\n\nCaused by:\n    writing {under_file}"),
            (["pubkey"], under_file, f"Not a directory\n\nCaused by:\n    reading {under_file}")]:
        with rows.row(f"{command} {path}"):
            expect_run(["--device", path] + command, err=f"Error: {err}\n".encode(), status=1)
    rows.check()
    expect("no directory created", os.path.exists(os.path.dirname(key)), False)
    os.remove(plain)
    # Bytes outside printable ASCII never reach the file system: the URL is refused first.
    odd = os.path.join(tmp.encode(), b"k\xff")
    expect_run([b"--device", odd, b"info"], status=1,
               err=b"error: Invalid value for '--device <device>': invalid device url \"" + odd +
                   b"\": InvalidUri(InvalidUriChar)\n")
    expect("nothing created", os.listdir(tmp), [])


def case_failed_write_keeps_old_key(tmp):
    """The new key cannot be written (file size limit of 0): the old key must survive intact."""
    key = os.path.join(tmp, "gateway.key")
    write(key, COMPACT_KEY, 0o600)

    def no_file_growth():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

    for command in (["key", "--generate"], ["provision"]):
        expect_run(["--device", key] + command, status=1, preexec=no_file_growth,
                   err=f"Error: File too large\n\nCaused by:\n    writing {key}\n".encode())
        expect("old key intact", read(key), COMPACT_KEY)
        expect("no temporary file left", sorted(os.listdir(tmp)), ["gateway.key"])


def case_closed_output(tmp):
    key = os.path.join(tmp, "gateway.key")
    # Standard output is a pipe whose reader has gone away.
    r, w = os.pipe()
    os.close(r)
    try:
        out, err, status = run("--device", key, "config", stdout=w)
    finally:
        os.close(w)
    expect("broken pipe", (err, status), (b"Error: Broken pipe\n", 1))
    # Standard output is closed. Files the command opens (the random source, the temporary key
    # file, the key file) must not take its place: the document is lost, never written into one
    # of them, and the command fails.
    write(key, COMPACT_KEY)
    key_string = expect_key(["--device", key, "key"])[0]
    for command, causes in [(["config"], b""), (["info"], b""), (["test"], b""),
                            (["key"], b"\n\nCaused by:\n    the key pair was not printed: key \"" +
                             key_string.encode() + b"\", name \"" +
                             expect_key(["--device", key, "key"])[1].encode() + b"\"")]:
        out, err, status = run("--device", key, *command, stdout=None, preexec=lambda: os.close(1))
        expect(f"{command} with closed stdout", (err, status),
               (b"Error: Bad file descriptor" + causes + b"\n", 1))
    # What would change the key file is refused before the change: the new key would be lost.
    for command in (["key", "--generate"], ["provision"]):
        out, err, status = run("--device", key, *command, stdout=None, preexec=lambda: os.close(1))
        expect(f"{command} with closed stdout", (err, status), (CLOSED_OUTPUT_REFUSAL, 1))
        expect(f"{command}: key file unchanged", read(key), COMPACT_KEY)
    expect("no stray files", sorted(os.listdir(tmp)), ["gateway.key"])
    expect_key(["--device", key, "key"])
    # Help and version have nowhere to go either.
    for args in (["-V"], ["help"]):
        out, err, status = run(*args, stdout=None, preexec=lambda: os.close(1))
        expect(f"{args} with closed stdout", (err, status), (b"", 1))
    # Standard error (and input) closed: the error report is lost, not written into a file the
    # command opened, and the status still tells.
    missing_dir = os.path.join(tmp, "no-such-dir", "k")

    def close_input_and_error():
        os.close(0)
        os.close(2)

    proc = subprocess.run(RUNNER + [BIN, "--device", missing_dir, "key", "--generate"],
                          stdout=subprocess.PIPE, preexec_fn=close_input_and_error, timeout=120)
    expect("closed stderr", (proc.stdout, proc.returncode), (b"", 1))
    # Both closed: a command that would succeed still fails for want of its output.
    proc = subprocess.run(RUNNER + [BIN, "--device", key, "key"],
                          preexec_fn=lambda: (os.close(1), os.close(2)), timeout=120)
    expect("closed stdout and stderr", proc.returncode, 1)
    expect("key file unchanged", read(key), COMPACT_KEY)
    expect("no stray files", sorted(os.listdir(tmp)), ["gateway.key"])


CLOSED_OUTPUT_REFUSAL = (b"Error: standard output cannot take the result, so nothing was changed\n\n"
                         b"Caused by:\n    it was closed when tarnwick started\n")


def output_slips():
    """(label, what the child runs before tarnwick, the refusal's cause) for each standard output
    that cannot take a new key: closed, open for reading only, a pipe nobody reads."""
    def read_only():
        fd = os.open("/dev/null", os.O_RDONLY)
        os.dup2(fd, 1)
        os.close(fd)

    def no_reader():
        r, w = os.pipe()
        os.close(r)
        os.dup2(w, 1)
        os.close(w)

    return [("closed", lambda: os.close(1), "it was closed when tarnwick started"),
            ("read only", read_only, "it is open for reading only"),
            ("pipe without reader", no_reader,
             "nothing reads it any more (the other end of its pipe or socket is closed)")]


def case_no_change_without_output(tmp):
    """A command that would make a key refuses before the change when its standard output cannot
    take the key: the key file is neither created nor replaced."""
    key = os.path.join(tmp, "gateway.key")
    rows = Rows()
    for label, preexec, cause in output_slips():
        refusal = ("Error: standard output cannot take the result, so nothing was changed\n\n"
                   f"Caused by:\n    {cause}\n").encode()
        for command, existing in [(["key", "--generate"], True), (["provision"], True),
                                  (["key"], False), (["info"], False), (["provision"], False)]:
            with rows.row(f"{label}: {command} on {'a' if existing else 'no'} key file"):
                if existing:
                    write(key, COMPACT_KEY, 0o600)
                elif os.path.exists(key):
                    os.remove(key)
                out, err, status = run("--device", key, *command, stdout=None, preexec=preexec)
                expect("refusal", (err, status), (refusal, 1))
                expect("key file", os.listdir(tmp), ["gateway.key"] if existing else [])
                if existing:
                    expect("key file unchanged", read(key), COMPACT_KEY)
        with rows.row(f"{label}: kind"):
            out, err, status = run("--error-format", "json", "--device", key, "key", "--generate",
                                   stdout=None, preexec=preexec)
            expect("document", error_doc(err), {
                "error": "standard output cannot take the result, so nothing was changed",
                "causes": [cause], "kind": "usage", "retry": False})
    rows.check()


def case_key_survives_a_failed_print(tmp):
    """Standard output takes the key at start but the write fails (a full device): the key made
    is named in the error, in both forms."""
    key = os.path.join(tmp, "gateway.key")
    with open("/dev/full", "wb") as full:
        for command in (["key", "--generate"], ["provision"], ["key"]):
            out, err, status = run("--device", key, *command, stdout=full)
            made = expect_key(["--device", key, "key"])
            cause = f'the key pair was not printed: key "{made[0]}", name "{made[1]}"'
            expect(f"{command}", (err, status),
                   (f"Error: No space left on device\n\nCaused by:\n    {cause}\n".encode(), 1))
            out, err, status = run("--error-format", "json", "--device", key, *command, stdout=full)
            made = expect_key(["--device", key, "key"])
            expect(f"{command} json", error_doc(err), {
                "error": "No space left on device",
                "causes": [f'the key pair was not printed: key "{made[0]}", name "{made[1]}"'],
                "kind": "internal", "retry": False})
        # info and bench print no key, but on a missing key file they make one: it is named all
        # the same. On the key file they found, they name none.
        for command in (["info"], ["bench", "-i", "1"]):
            created = os.path.join(tmp, f"created-by-{command[0]}.key")
            out, err, status = run("--device", created, *command, stdout=full)
            made = expect_key(["--device", created, "key"])
            cause = f'the key pair was not printed: key "{made[0]}", name "{made[1]}"'
            expect(f"{command} on a missing key file", (err, status),
                   (f"Error: No space left on device\n\nCaused by:\n    {cause}\n".encode(), 1))
            out, err, status = run("--device", created, *command, stdout=full)
            expect(f"{command} on the key file", (err, status),
                   (b"Error: No space left on device\n", 1))


def case_closed_input_is_no_message(tmp):
    """Standard input closed at start is held on /dev/null, where it would read as an empty
    message: a command told to read it fails instead of signing or checking nothing."""
    key = os.path.join(tmp, "gateway.key")
    expect_key(["--device", key, "key"])
    signed = expect_doc(["--device", key, "sign", "--message", ""], ["key", "signature"])
    report = (b"Error: cannot read the message from standard input\n\nCaused by:\n"
              b"    standard input was closed when tarnwick started\n")
    for args in (["--device", key, "sign", "--file", "-"],
                 ["verify", "--key", signed["key"], "--signature", signed["signature"], "--file",
                  "-"]):
        out, err, status = run(*args, preexec=lambda: os.close(0))
        expect(f"{args[2]} with stdin closed", (out, err, status), (b"", report, 1))
        out, err, status = run("--error-format", "json", *args, preexec=lambda: os.close(0))
        expect(f"{args[2]} kind", error_doc(err)["kind"], "usage")
    # An empty standard input that is open is an empty message, as before.
    expect_doc(["--device", key, "sign", "--file", "-"], ["key", "signature"], stdin_data=b"")


def case_stranded_temporary_files(tmp):
    """A writer killed with SIGKILL leaves its temporary file (a copy of a private key): the next
    write in the folder removes it, unless a live writer holds its lock."""
    import fcntl
    key = os.path.join(tmp, "gateway.key")
    stranded = os.path.join(tmp, ".tarnwick-tmp-Ab12Cd")
    live = os.path.join(tmp, ".tarnwick-tmp-Live01")
    other = os.path.join(tmp, ".tarnwick-tmp-not-ours")
    for path in (stranded, live, other):
        write(path, COMPACT_KEY, 0o600)
    # The live writer is another process holding the lock, as a writer does while it writes.
    holder = subprocess.Popen([sys.executable, "-c", """
import fcntl, sys
f = open(sys.argv[1], "rb")
fcntl.flock(f, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
""", live], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        expect("holder", holder.stdout.readline(), b"locked\n")
        expect_key(["--device", key, "key", "--generate"])
        expect("left", sorted(os.listdir(tmp)),
               sorted(["gateway.key", os.path.basename(live), os.path.basename(other)]))
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    # The holder is gone: its file is now stale too.
    expect_key(["--device", key, "key", "--generate"])
    expect("left", sorted(os.listdir(tmp)), sorted(["gateway.key", os.path.basename(other)]))
    # Reading writes nothing, and cleans nothing.
    write(stranded, COMPACT_KEY, 0o600)
    expect_key(["--device", key, "key"])
    expect("kept by a read", os.path.exists(stranded), True)


def case_interrupted_key_writes(tmp):
    """SIGINT or SIGTERM at a random moment of key --generate (and now and then provision) leaves
    the old key file or the new one, and never a temporary file holding a private key."""
    import random
    import time
    key = os.path.join(tmp, "gateway.key")
    expect_key(["--device", key, "key", "--generate"])
    # Interrupts are spread over the length of an uninterrupted run on this machine now.
    durations = []
    for _ in range(5):
        start = time.monotonic()
        expect_key(["--device", key, "key", "--generate"])
        durations.append(time.monotonic() - start)
    span = sorted(durations)[2] * 1.2
    rng = random.Random(int.from_bytes(os.urandom(8), "big"))
    runs, killed, replaced = 200, 0, 0
    for i in range(runs):
        old = read(key)
        command = ["provision"] if i % 4 == 3 else ["key", "--generate"]
        proc = subprocess.Popen(RUNNER + [BIN, "--device", key] + command, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(rng.uniform(0, span))
        proc.send_signal(signal.SIGINT if i % 2 else signal.SIGTERM)
        _, err = proc.communicate(timeout=120)
        if proc.returncode in (-signal.SIGINT, -signal.SIGTERM):
            killed += 1
        elif (proc.returncode, err) != (0, b""):
            raise Failure(f"run {i}: status {proc.returncode}, stderr {err!r}")
        entries = sorted(os.listdir(tmp))
        if entries != ["gateway.key"]:
            raise Failure(f"run {i} ({proc.returncode}) left {entries}")
        data = read(key)
        if data != old:
            replaced += 1
            expect(f"run {i}: new key bytes", (len(data), data[0]), (65, 1))
        if data != old or i % 20 == 0:
            expect_key(["--device", key, "key"])  # the key file decodes
    print(f"note: {runs} runs, {killed} ended by the signal, {replaced} replaced the key")
    # Most signals arrive while the program runs; were none to, this case would prove nothing.
    if killed == 0:
        raise Failure("no run was interrupted")


def case_verbose_key_file(tmp):
    key = os.path.join(tmp, "gateway.key")
    out, err, status = run("--verbose", "--device", key, "provision")
    expect("provision --verbose status", status, 0)
    key_doc(out)
    trace, _ = trace_lines(err, 0)
    k, d = re.escape(key.encode()), re.escape(tmp.encode())
    has_line(trace, rb" ms tarnwick tarnwick 0\.2\.0: device " + k + rb", command provision$")
    has_line(trace, rb" ms keyfile create " + d + rb"/\.tarnwick-tmp-\w{6} for " + k + rb" -> fd \d+$")
    has_line(trace, rb" ms keyfile write " + d + rb"/\.tarnwick-tmp-\w{6}: \d+ bytes$")
    has_line(trace, rb" ms keyfile rename " + d + rb"/\.tarnwick-tmp-\w{6} -> " + k + rb"$")
    has_line(trace, rb" ms keyfile fsync directory " + d + rb"$")
    has_line(trace, rb" ms keyfile read " + k + rb": \d+ bytes$")
    # The same command without --verbose writes nothing to stderr.
    out, err, status = run("--device", key, "key")
    expect("key without --verbose", (err, status), (b"", 0))
    expect("same key", out, run("--verbose", "--device", key, "key")[0])


def case_verbose_errors(tmp):
    key = os.path.join(tmp, "no-such-dir", "gateway.key")
    out, err, status = run("--verbose", "--device", key, "info")
    expect("status", (out, status), (b"", 1))
    trace, report = trace_lines(err, 4)
    has_line(trace, rb" ms keyfile create " + re.escape(os.path.dirname(key).encode()) +
             rb"/\.tarnwick-tmp-\w{6} -> ENOENT \(No such file or directory\)$")
    expect("report", report,
           b"Error: No such file or directory\n\nCaused by:\n    writing " + key.encode())
    # The parser's one-line error gains the causes behind it.
    out, err, status = run("--verbose", "--device", "ecc://tarnwick-no-such-bus", "info")
    trace, report = trace_lines(err, 4)
    has_line(trace, rb" ms device cannot open /dev/tarnwick-no-such-bus: ecc608 error")
    has_line(trace, rb" ms device I2C buses present: ")
    expect("report", report, invalid_device("ecc608 error\n\nCaused by:\n    invalid ecc address")[:-1])
    # An error without causes reads the same.
    out, err, status = run("--verbose", "--device", "tcp://x", "info")
    _, report = trace_lines(err, 1)
    expect("report", (report + b"\n", status), (invalid_device('invalid device url "tcp://x"'), 1))
    # Global and long only: not after the subcommand, and no -v.
    for args in (["--device", key, "info", "--verbose"], ["-v", "--device", key, "info"]):
        out, err, status = run(*args)
        expect(f"{args} status", (out, status), (b"", 1))
        if not err.endswith(b"Run with --help for more information.\n"):
            raise Failure(f"{args}: {err!r}")


# ---------------------------------------------------------------------------------------------
# Proving and certifying the key of a key file: pubkey, sign, verify, csr, test --count. openssl
# plays the station and the PKI (tests/common/pki_checks.py).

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


def expect_doc(args, members, stdin_data=None):
    """Runs a command that must succeed with a JSON document of exactly these members, written as
    tarnwick writes documents (sorted keys, two-blank indentation); returns it."""
    out, err, status = run(*args, stdin_data=stdin_data)
    expect(f"tarnwick {args!r} stderr and status", (err, status), (b"", 0))
    doc = json.loads(out)
    expect(f"tarnwick {args!r} members", sorted(doc), sorted(members))
    expect(f"tarnwick {args!r} layout", out,
           (json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n").encode())
    return doc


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


# ---------------------------------------------------------------------------------------------
# The README and the man page against the program.

def help_commands():
    """The subcommands the help lists."""
    section = run("--help")[0].decode().split("\nSubcommands:\n", 1)[1].split("\n\n", 1)[0]
    return sorted(line.split()[0] for line in section.splitlines())


def case_docs_list_every_command(tmp):
    """The README's command table and the man page's COMMANDS have a line for every command."""
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    table = readme.split("| Command | What it does |", 1)[1].split("\n\n", 1)[0]
    expect("README command table", sorted(set(re.findall(r"^\| `([a-z]+)", table, re.M))),
           help_commands())
    with open(os.path.join(ROOT, "docs", "tarnwick.1")) as f:
        man = f.read()
    section = man.split("\n.SH COMMANDS\n", 1)[1].split("\n.SH ", 1)[0]
    entries = re.findall(r"^\.TP\n(?:\.BR? |\\fB)([a-z]+)", section, re.M)
    expect("man page COMMANDS", sorted(set(entries)), help_commands())


def case_docs_name_the_project_version(tmp):
    """The man page (its title, --version, the trace example) and the Debian changelog's newest
    entry name the version that --version prints."""
    version = project_version()
    with open(os.path.join(ROOT, "docs", "tarnwick.1")) as f:
        man = f.read()
    expect("man page title", re.search(r'^\.TH TARNWICK 1 "[^"]*" "tarnwick ([^"]*)"', man,
                                       re.M).group(1), version)
    expect("versions in the man page", sorted(set(re.findall(r"tarnwick (\d+\.\d+\.\d+)", man))),
           [version])
    with open(os.path.join(ROOT, "packaging", "changelog.Debian")) as f:
        newest = f.readline()
    expect("changelog's newest entry", re.match(r"tarnwick \(([^)]*)\)", newest).group(1), version)


def case_readme_key_file_verdict(tmp):
    """The README's verdict for a key file, run on a key file provision made, gives what its
    comment says: the sign test passes although the report as a whole fails."""
    with open(os.path.join(ROOT, "README.md")) as f:
        lines = [l for l in f if re.match(r"tarnwick --device /var/lib/unit\.key test \|", l)]
    expect("README lines with a key file's test verdict", len(lines), 1)
    command, comment = lines[0].rsplit("#", 1)
    unit = os.path.join(tmp, "unit.key")
    expect_key(["--device", unit, "provision"])
    command = command.replace("/var/lib/unit.key", shlex.quote(unit)).replace(
        "tarnwick", " ".join(shlex.quote(a) for a in RUNNER + [BIN]), 1)
    result = run_process(["sh", "-c", command], timeout=120)
    expect("verdict", (result.out.decode().strip(), result.status), (comment.strip(), 0))
    expect("the whole report", json.loads(run("--device", unit, "test")[0])["result"], "fail")


# ---------------------------------------------------------------------------------------------
# --error-format json: one JSON line per failure, with the kind a station branches on.

def as_nobody():
    """Runs the child as nobody: root passes every permission check, so EACCES needs another user."""
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def case_error_kinds(tmp):
    """A failure of each kind the command line and a key file can produce, in both forms: the JSON
    document names the kind, and the text report without the option is what it always was."""
    unit = os.path.join(tmp, "unit.key")
    unit_key, unit_name = expect_key(["--device", unit, "key"])
    signed = expect_doc(["--device", unit, "sign", "--message", "0102"], ["key", "signature"])
    garbage = os.path.join(tmp, "garbage.key")
    write(garbage, b"\x01" + b"\x00" * 10)
    locked_dir = os.path.join(tmp, "locked")
    os.mkdir(locked_dir, 0o700)
    write(os.path.join(locked_dir, "unit.key"), read(unit))
    # Unreadable to the caller: as root only another user meets the directory's mode.
    permission_run = {"preexec": as_nobody} if os.geteuid() == 0 else {}
    if os.geteuid() != 0:
        os.chmod(locked_dir, 0)
    full = open("/dev/full", "wb")
    rows = Rows()
    # (label, arguments after the option, run options, kind, error, causes, text report or None
    # when the text form is the parser's own)
    for label, args, kw, kind, error, causes, text in [
            ("unknown command", ["nope"], {}, "usage",
             "The following argument was not expected: nope", [], None),
            ("no command", [], {}, "usage", "A subcommand is required", [], None),
            ("bad iterations", ["--device", unit, "bench", "-i", "1.5"], {}, "usage",
             "Invalid value for '--iterations <iterations>': invalid digit found in string", [],
             invalid_iterations("invalid digit found in string")),
            ("bad hex", ["--device", unit, "sign", "--message", "0g"], {}, "usage",
             "--message is not hex: character 2 ('g') is not a hex digit", [], "report"),
            ("bad subject", ["--device", unit, "csr", "--subject", "XX=1"], {}, "usage",
             'subject part "XX=1": unknown attribute "XX" (known: CN, O, OU, C, L, ST, serialNumber)',
             [], "report"),
            ("bad device url", ["--device", "tcp://i2c-1", "info"], {}, "usage",
             'invalid device url "tcp://i2c-1"', [], invalid_device('invalid device url "tcp://i2c-1"')),
            ("no device node", ["--device", "ecc://i2c-tarnwick99", "info"], {}, "no-device",
             "ecc608 error", ["io error", "No such file or directory"],
             invalid_device("ecc608 error")),
            ("key file without access", ["--device", os.path.join(locked_dir, "unit.key"), "key"],
             permission_run, "permission", "Permission denied",
             # key cannot see the file, so it would create one: the write is refused.
             [f"writing {os.path.join(locked_dir, 'unit.key')}"], "report"),
            ("key file without read access", ["--device", os.path.join(locked_dir, "unit.key"),
                                              "sign", "--message", "00"],
             permission_run, "permission", "Permission denied",
             [f"reading {os.path.join(locked_dir, 'unit.key')}"], "report"),
            ("undecodable key file", ["--device", garbage, "key"], {}, "bad-key-file",
             "signature error",
             ["signature error: Keypair must be 64 bytes in length",
              "Keypair must be 64 bytes in length"], "report"),
            ("signature does not verify",
             ["verify", "--key", signed["key"], "--signature", signed["signature"], "--message",
              "0103"], {}, "bad-signature", "signature does not verify", [], "report"),
            ("output device full", ["--device", unit, "key"], {"stdout": full}, "internal",
             "No space left on device",
             [f'the key pair was not printed: key "{unit_key}", name "{unit_name}"'], "report")]:
        with rows.row(label):
            out, err, status = run("--error-format", "json", *args, **kw)
            expect("status", status, 1)
            doc = error_doc(err)
            if len(err.split(b"\n")) != 2:
                raise Failure(f"more than the JSON line on stderr: {err!r}")
            expect("kind and retry", (doc["kind"], doc["retry"]), (kind, kind == "no-answer"))
            if error is not None:
                expect("error and causes", (doc["error"], doc["causes"]), (error, causes))
            # Without the option the report is the text one, unchanged.
            out, err, status = run(*args, **kw)
            expect("text status", status, 1)
            if text == "report":
                expect("text report", err, text_report(doc))
            elif text is not None:
                expect("text report", err, text)
            elif args:
                if not err.startswith(b"error: ") and not err.endswith(
                        b"Run with --help for more information.\n"):
                    raise Failure(f"not the parser's text: {err!r}")
    full.close()
    rows.check()


def case_error_json_after_trace(tmp):
    """With --verbose the trace comes first and the JSON document is the last line."""
    key = os.path.join(tmp, "no-such-dir", "gateway.key")
    out, err, status = run("--verbose", "--error-format", "json", "--device", key, "info")
    expect("status", (out, status), (b"", 1))
    trace, _ = trace_lines(err, 1)
    has_line(trace, rb" ms keyfile create ")
    doc = error_doc(err)
    expect("document", doc, {"error": "No such file or directory", "causes": [f"writing {key}"],
                              "kind": "bad-key-file", "retry": False})
    # The option is global and long only, and takes text or json.
    for args in (["--device", key, "info", "--error-format", "json"],
                 ["--error-format", "xml", "--device", key, "info"]):
        out, err, status = run(*args)
        expect(f"{args} status", (out, status), (b"", 1))
        if not err.endswith(b"Run with --help for more information.\n"):
            raise Failure(f"{args}: {err!r}")


GROUPS = {
    "help": [case_no_subcommand, case_help_and_version, case_parser_errors, case_iterations_check,
             case_generate_takes_no_value, case_detect_serial_port_refused],
    "device_url": [case_device_url_errors, case_bus_addresses, case_bare_device_texts],
    "key_file": [case_info_creates_missing_file, case_config_creates_nothing, case_status_of_key_file,
                 case_key_generate_and_provision, case_test_command, case_undecodable_file, case_bench],
    "safety": [case_write_errors, case_failed_write_keeps_old_key, case_closed_output,
               case_stranded_temporary_files],
    "streams": [case_no_change_without_output, case_key_survives_a_failed_print,
                case_closed_input_is_no_message],
    "interrupts": [case_interrupted_key_writes],
    "key_file_paths": [case_special_files_are_refused, case_paths_in_dev_are_refused,
                       case_query_or_fragment_is_refused, case_longest_names_work,
                       case_long_file_is_not_read_whole],
    "verbose": [case_verbose_key_file, case_verbose_errors],
    "prove": [case_pubkey_is_the_key_as_pem, case_sign_and_verify, case_csr_is_signed_by_the_key,
              case_nothing_is_created_to_be_proved, case_bad_input_is_refused_before_the_device,
              case_verify_opens_no_device, case_test_count_on_key_file],
    "error_format": [case_error_kinds, case_error_json_after_trace],
    "docs": [case_docs_list_every_command, case_docs_name_the_project_version,
             case_readme_key_file_verdict],
}


def main(argv):
    if argv[:1] == ["--list"]:
        print("\n".join(GROUPS))
        return 0
    names = argv or list(GROUPS)
    unknown = [n for n in names if n not in GROUPS]
    if unknown:
        print(f"unknown group(s): {' '.join(unknown)}", file=sys.stderr)
        return 2
    return run_cases([(f"{name}/{case.__name__}", case) for name in names for case in GROUPS[name]],
                     "tarnwick-cli-")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
