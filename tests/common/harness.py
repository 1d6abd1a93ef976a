"""What the end-to-end runners share (tests/cli/run_cli_tests.py, tests/e2e/run_e2e.py): running a
program and comparing what it printed, the documents and trace lines tarnwick prints, and the loop
that runs named cases, one fresh temporary directory each.

Process output stays bytes throughout, as tarnwick writes it.
"""

import collections
import contextlib
import glob
import json
import os
import re
import shlex
import subprocess
import tempfile
import time
import traceback

# The wrapper tarnwick runs under, e.g. "qemu-aarch64-static" (none by default).
RUNNER = shlex.split(os.environ.get("TARNWICK_RUNNER", ""))

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class Failure(Exception):
    """A case found the program doing something other than expected."""


class Skip(Exception):
    """A case cannot run here (a link or a tool this run does not have)."""


Result = collections.namedtuple("Result", "out err status")


def run_process(argv, stdout=subprocess.PIPE, preexec=None, timeout=None, env=None,
                stdin_data=None):
    """Runs argv with stdin_data on standard input, or /dev/null without it; returns a Result of
    bytes and the status."""
    stdin = {"stdin": subprocess.DEVNULL} if stdin_data is None else {"input": stdin_data}
    proc = subprocess.run([a if isinstance(a, (str, bytes)) else str(a) for a in argv],
                          stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec,
                          timeout=timeout, env=env, **stdin)
    return Result(proc.stdout or b"", proc.stderr, proc.returncode)


def newest_built(name, subdir):
    """The most recently built copy of a program under build/*/ (None when there is none)."""
    found = glob.glob(os.path.join(ROOT, "build", "*", subdir, name))
    return max(found, key=os.path.getmtime) if found else None


def expect(what, got, want):
    if got != want:
        raise Failure(f"{what}:\n  got:  {got!r}\n  want: {want!r}")


def expect_result(what, result, status, out=None, err=None):
    """The exit status, and standard output and error where given (b"" = empty)."""
    expect(f"{what}: exit status (stderr {result.err[-400:]!r})", result.status, status)
    if out is not None:
        expect(f"{what}: stdout", result.out, out)
    if err is not None:
        expect(f"{what}: stderr", result.err, err)


class Rows:
    """Failures of the rows of a table, collected so that one bad row does not hide the next:

        rows = Rows()
        for slot in (16, 255):
            with rows.row(f"slot={slot}"):
                expect(...)
        rows.check()
    """

    def __init__(self):
        self.failures = []

    @contextlib.contextmanager
    def row(self, label):
        try:
            yield
        except Failure as e:
            self.failures.append(f"[{label}] {e}")

    def check(self):
        if self.failures:
            raise Failure("\n".join(self.failures))


def invalid_device(message):
    return f"error: Invalid value for '--device <device>': {message}\n".encode()


# The key document of key, provision and key --generate: the key string and its animal name.
KEY_DOC = re.compile(rb'\{\n  "key": "(1[1-9A-HJ-NP-Za-km-z]{40,60})",\n  "name": "([a-z]+-[a-z]+-[a-z]+)"\n\}\n')


def key_doc(out):
    """The key string and the name of a key document; a Failure for anything else."""
    m = KEY_DOC.fullmatch(out)
    if not m:
        raise Failure(f"not a key document: {out!r}")
    return m.group(1).decode(), m.group(2).decode()


# A line of the --verbose trace: milliseconds since start, the layer, the event.
TRACE_PREFIX = rb"[0-9]+\.[0-9]{3} ms (?:tarnwick|sys|link|ecc|device|provision|keyfile) "
TRACE_LINE = re.compile(TRACE_PREFIX + rb".*")


def trace_lines(err, report_lines):
    """The trace lines of stderr, after checking that only the last `report_lines` are not; and
    those last lines, joined."""
    lines = err.split(b"\n")
    expect("stderr ends with a line break", lines[-1], b"")
    lines = lines[:-1]
    trace, report = lines[:len(lines) - report_lines], lines[len(lines) - report_lines:]
    bad = [line for line in trace if not TRACE_LINE.fullmatch(line)]
    expect("lines that are not trace lines", bad, [])
    return trace, b"\n".join(report)


def has_line(trace, pattern):
    if not any(re.search(pattern, line) for line in trace):
        raise Failure(f"no trace line matches {pattern!r} in:\n" +
                      b"\n".join(trace).decode(errors="replace"))


def run_cases(cases, prefix):
    """Runs (name, function) pairs, each function with a fresh temporary directory, and prints
    one line per case and "N passed, N failed" last. Returns the exit status: 1 when a case
    failed, 77 when the only case asked for was skipped, 0 otherwise."""
    passed = failed = skipped = 0
    for name, case in cases:
        start = time.monotonic()
        with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
            try:
                case(tmp)
                passed += 1
                print(f"PASS {name} ({(time.monotonic() - start) * 1000:.0f} ms)", flush=True)
            except Skip as e:
                skipped += 1
                print(f"SKIP {name}{': ' + str(e) if str(e) else ''}", flush=True)
            except Failure as e:
                failed += 1
                print(f"FAIL {name}: {e}", flush=True)
            except Exception:  # a fault of the runner itself counts as a failure too
                failed += 1
                print(f"FAIL {name}:\n{traceback.format_exc()}", flush=True)
    if skipped:
        print(f"{skipped} skipped")
    print(f"{passed} passed, {failed} failed")
    if failed:
        return 1
    return 77 if len(cases) == 1 and skipped == 1 else 0


# --error-format json

def error_doc(err):
    """The --error-format json document, which must be the last line of standard error."""
    lines = err.split(b"\n")
    if lines[-1] != b"" or len(lines) < 2:
        raise Failure(f"stderr does not end in one line break: {err!r}")
    try:
        doc = json.loads(lines[-2])
    except ValueError as e:
        raise Failure(f"the last line of stderr is not JSON ({e}): {lines[-2]!r}")
    expect("members in order", list(doc), ["error", "causes", "kind", "retry"])
    return doc


def text_report(doc):
    """The text report that the same error makes without the option."""
    text = "Error: " + doc["error"]
    causes = doc["causes"]
    if len(causes) == 1:
        text += "\n\nCaused by:\n    " + causes[0].replace("\n", "\n    ")
    elif causes:
        text += "\n\nCaused by:" + "".join(
            f"\n{i:>5}: " + c.replace("\n", "\n       ") for i, c in enumerate(causes))
    return (text + "\n").encode()
