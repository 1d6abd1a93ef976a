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

import os
import re
import shlex
import signal
import stat
import subprocess
import sys
import tempfile
import traceback

BIN = os.environ.get("TARNWICK_BIN", "tarnwick")
RUNNER = shlex.split(os.environ.get("TARNWICK_RUNNER", ""))

HELP = (
    "Tarnwick \n"
    "Usage: tarnwick [OPTIONS] [SUBCOMMAND]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Prints help information\n"
    "  -V,--version                Prints version information\n"
    "  --device <device>=ecc://i2c-1\n"
    "                              The security device to use\n"
    "  --verbose                   Writes a trace of every device operation to standard error"
    " (see the man page)\n"
    "\n"
    "Subcommands:\n"
    "  info                        Get ecc chip information\n"
    "  key                         Prints public key information for a given slot\n"
    "  provision                   Configures the ECC for gateway/miner use. This includes"
    " configuring slot and key configs for \u2020he given slot, locking the data and config zone"
    " and generating an ecc compact key in the configured slot\n"
    "  config                      Gets the zone, slot or key config for a given ecc slot\n"
    "  test                        Read the slot configuration for a given slot\n"
    "  bench                       Run a benchmark test\n"
    "  help                        Prints this message or the help of the given subcommand(s)\n"
    "\n"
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

KEY_DOC = re.compile(rb'\{\n  "key": "(1[1-9A-HJ-NP-Za-km-z]{40,60})",\n  "name": "([a-z]+-[a-z]+-[a-z]+)"\n\}\n')


class Failure(Exception):
    pass


def run(*args, preexec=None, stdout=subprocess.PIPE):
    """Runs tarnwick with the arguments; returns (stdout bytes, stderr bytes, status)."""
    proc = subprocess.run(
        RUNNER + [BIN] + [a if isinstance(a, (str, bytes)) else str(a) for a in args],
        stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
        preexec_fn=preexec, timeout=120)
    return proc.stdout or b"", proc.stderr, proc.returncode


def expect(what, got, want):
    if got != want:
        raise Failure(f"{what}:\n  got:  {got!r}\n  want: {want!r}")


def expect_run(args, out=b"", err=b"", status=0, **kw):
    got = run(*args, **kw)
    expect(f"tarnwick {args!r} stdout", got[0], out)
    expect(f"tarnwick {args!r} stderr", got[1], err)
    expect(f"tarnwick {args!r} status", got[2], status)
    return got


def key_doc(out):
    m = KEY_DOC.fullmatch(out)
    if not m:
        raise Failure(f"not a key document: {out!r}")
    return m.group(1).decode(), m.group(2).decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def invalid_device(message):
    return f"error: Invalid value for '--device <device>': {message}\n".encode()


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


def case_help_and_version(tmp):
    expect_run(["-V"], out=b"tarnwick 0.2.0\n")
    expect_run(["--version"], out=b"tarnwick 0.2.0\n")
    expect_run(["--device", "tcp://x", "-V"], out=b"tarnwick 0.2.0\n")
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
    # The default device is the chip on /dev/i2c-1, which this machine does not have.
    if not os.path.exists("/dev/i2c-1"):
        expect_run(["config"], err=invalid_device("ecc608 error"), status=1)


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
    expect_run(["--device", key + "?x=1#f", "config"], out=f'{{\n  "path": "{key}"\n}}\n'.encode())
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
    missing = "No such file or directory"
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
    out, err, status = run("--device", key, "bench")
    if b'"iterations": 100,' not in out or status != 0:
        raise Failure(f"default iterations: {out!r} {err!r}")


def case_write_errors(tmp):
    key = os.path.join(tmp, "no-such-dir", "gateway.key")
    expect_run(["--device", key, "info"], err=b"Error: No such file or directory\n", status=1)
    expect("no directory created", os.path.exists(os.path.dirname(key)), False)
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
        expect_run(["--device", key] + command, err=b"Error: File too large\n", status=1, preexec=no_file_growth)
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
    # Standard output is closed.
    out, err, status = run("--device", key, "config", stdout=None, preexec=lambda: os.close(1))
    expect("closed stdout", (err, status), (b"Error: Bad file descriptor\n", 1))


TRACE_LINE = re.compile(rb"[0-9]+\.[0-9]{3} ms (tarnwick|sys|link|ecc|device|provision|keyfile) .*")


def trace_lines(err, report_lines):
    """The trace lines of stderr, after checking that only the last `report_lines` are not."""
    lines = err.split(b"\n")
    expect("stderr ends with a line break", lines[-1], b"")
    lines = lines[:-1]
    trace, report = lines[:len(lines) - report_lines], lines[len(lines) - report_lines:]
    bad = [l for l in trace if not TRACE_LINE.fullmatch(l)]
    expect("lines that are not trace lines", bad, [])
    return trace, b"\n".join(report)


def has_line(trace, pattern):
    if not any(re.search(pattern, l) for l in trace):
        raise Failure(f"no trace line matches {pattern!r} in:\n" + b"\n".join(trace).decode(errors="replace"))


def case_verbose_key_file(tmp):
    key = os.path.join(tmp, "gateway.key")
    out, err, status = run("--verbose", "--device", key, "provision")
    expect("provision --verbose status", status, 0)
    key_doc(out)
    trace, _ = trace_lines(err, 0)
    k, d = re.escape(key.encode()), re.escape(tmp.encode())
    has_line(trace, rb" ms tarnwick tarnwick 0\.2\.0: device " + k + rb", command provision$")
    has_line(trace, rb" ms keyfile create " + d + rb"/\.gateway\.key\.tmp-\w{6} for " + k + rb" -> fd \d+$")
    has_line(trace, rb" ms keyfile write " + d + rb"/\.gateway\.key\.tmp-\w{6}: \d+ bytes$")
    has_line(trace, rb" ms keyfile rename " + d + rb"/\.gateway\.key\.tmp-\w{6} -> " + k + rb"$")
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
    trace, report = trace_lines(err, 1)
    has_line(trace, rb" ms keyfile create " + re.escape(os.path.dirname(key).encode()) +
             rb"/\.gateway\.key\.tmp-\w{6} -> ENOENT \(No such file or directory\)$")
    expect("report", report, b"Error: No such file or directory")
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


GROUPS = {
    "help": [case_no_subcommand, case_help_and_version, case_parser_errors, case_iterations_check],
    "device_url": [case_device_url_errors],
    "key_file": [case_info_creates_missing_file, case_config_creates_nothing,
                 case_key_generate_and_provision, case_test_command, case_undecodable_file, case_bench],
    "safety": [case_write_errors, case_failed_write_keeps_old_key, case_closed_output],
    "verbose": [case_verbose_key_file, case_verbose_errors],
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
    passed = failed = 0
    for name in names:
        for case in GROUPS[name]:
            with tempfile.TemporaryDirectory(prefix="tarnwick-cli-") as tmp:
                try:
                    case(tmp)
                    passed += 1
                    print(f"ok   {name}/{case.__name__}")
                except Failure as e:
                    failed += 1
                    print(f"FAIL {name}/{case.__name__}: {e}")
                except Exception:  # a fault of the driver itself counts as a failure too
                    failed += 1
                    print(f"FAIL {name}/{case.__name__}:\n{traceback.format_exc()}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
