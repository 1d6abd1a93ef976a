"""--verbose on a key file: the trace of its file operations, and the error report after it."""

import os
import re

from cli_support import Failure, expect, has_line, invalid_device, key_doc, run, trace_lines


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


CASES = [
    case_verbose_key_file,
    case_verbose_errors,
]
