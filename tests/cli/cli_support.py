"""What the command-line case files under tests/cli/cases/ share: running tarnwick and comparing
what it printed, key files and their documents. A case file imports what it uses from here; the
runner (run_cli_tests.py) imports the case files. The harness's names the cases use are offered
here too, so that a case file has one place to import from.
"""

import json
import os
import re
import stat
import subprocess

from harness import (ROOT, RUNNER, Failure, Rows, error_doc, expect, has_line, invalid_device,
                     key_doc, run_process, text_report, trace_lines)

__all__ = [
    # the harness's
    "ROOT", "RUNNER", "Failure", "Rows", "error_doc", "expect", "has_line", "invalid_device",
    "key_doc", "run_process", "text_report", "trace_lines",
    # this file's
    "BIN", "run", "expect_run", "read", "write", "mode", "invalid_iterations", "COMPACT_KEY",
    "project_version", "expect_key", "test_report", "expect_doc",
]

# The executable under test (CTest passes the build's own).
BIN = os.environ.get("TARNWICK_BIN", "tarnwick")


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


def project_version():
    """The version in project() of the top-level CMakeLists.txt, the one place it is set."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(tarnwick VERSION ([0-9.]+) ", f.read(), re.M).group(1)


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
