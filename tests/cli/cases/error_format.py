"""--error-format json: one JSON line per failure, with the kind a station branches on."""

import os

from cli_support import (Failure, Rows, error_doc, expect, expect_doc, expect_key, has_line,
                         invalid_device, invalid_iterations, read, run, text_report, trace_lines,
                         write)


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


CASES = [
    case_error_kinds,
    case_error_json_after_trace,
]
