#!/usr/bin/env python3
"""`tarnwick provision` on swtpm beside the same steps done with tpm2-tools
(bench/tpm2_tools_provision.sh), side by side in one run.

Every round runs both sides, each on a fresh swtpm with a state folder of its own (the order
alternates from round to round), and times the whole of each: process start-up included, since
that is what a station waits for, and a tarnwick run that drew no compact key run again, as a
station does. After each side, untimed, it checks what the side left in the
TPM: a key at the handle with the unit key's template (the same on both sides) and no transient
object. Then it prints the medians and the ratio tarnwick/tools. Nothing fails on a figure: the
exit status says only whether both sides did their work.

Usage: bench/tpm_provision_vs_tools.py [--rounds N] [--tarnwick PATH] [--breakdown]
  --rounds N     rounds (default 20)
  --tarnwick     the executable (default: $TARNWICK_BIN, else the newest build/*/src/tarnwick)
  --breakdown    also run tarnwick once more per round with --verbose (untimed) and print the
                 median time of each TPM command and of what lies between them
Exit status: 0 when every side of every round did its work, 1 when one did not, 77 when swtpm
or tpm2-tools is not installed.
"""
import argparse
import glob
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOLS_SCRIPT = os.path.join(HERE, "tpm2_tools_provision.sh")
HANDLE = "0x81030000"
SKIP = 77

# What tpm2_readpublic shows of the unit key's template: every field but the point and the names.
UNIT_KEY_TEMPLATE = {
    "name-alg": "0xb",          # SHA-256
    # fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|decrypt|sign
    "attributes": "0x60472",
    "type": "0x23",             # ECC
    "curve-id": "0x3",          # NIST P-256
    "kdfa-alg": "0x10",         # NULL
    "kdfa-halg": "0x0",
    "scheme": "0x10",           # NULL
    "scheme-halg": "0x0",
    "sym-alg": "0x10",          # NULL
    "sym-mode": "0x0",
    "sym-keybits": "0",
}


class Failure(Exception):
    pass


class Swtpm:
    """A swtpm already started (as a kernel node's TPM is), on a Unix socket, with a fresh state
    folder; its control socket beside the data socket, where tpm2-tools looks for it."""

    def __init__(self, parent):
        self.dir = tempfile.mkdtemp(dir=parent)
        self.socket = os.path.join(self.dir, "s")
        os.mkdir(os.path.join(self.dir, "state"))
        with open(os.path.join(self.dir, "swtpm.log"), "wb") as log:
            self.process = subprocess.Popen(
                ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}/state",
                 "--server", f"type=unixio,path={self.socket}",
                 "--ctrl", f"type=unixio,path={self.socket}.ctrl",
                 "--flags", "not-need-init,startup-clear"],
                stdout=log, stderr=subprocess.STDOUT)
        # The socket file appears at bind, a moment before swtpm listens.
        deadline = time.monotonic() + 5
        while True:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise Failure(f"swtpm did not open {self.socket}")
                time.sleep(0.01)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def tool(self, *args):
        result = subprocess.run([args[0], "-T", f"swtpm:path={self.socket}", *args[1:]],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise Failure(f"{' '.join(args)} exited {result.returncode}: {result.stderr.strip()}")
        return result.stdout


def template_at(tpm, handle):
    """The fields of tpm2_readpublic's document, each with its raw value, but the point and the
    names, which differ from key to key."""
    fields, current = {}, None
    for line in tpm.tool("tpm2_readpublic", "-c", handle).splitlines():
        m = re.match(r"([a-z][a-z -]*):\s*(.*)$", line)
        if m:
            current = m.group(1)
            if m.group(2):
                fields[current] = m.group(2)
        elif current and (m := re.match(r"\s+raw:\s*(\S+)", line)):
            fields[current] = m.group(1)
    for varying in ("name", "qualified name", "x", "y"):
        fields.pop(varying, None)
    return fields


def check_left(side, tpm, handle):
    """What a side must leave: the unit key at the handle and no transient object."""
    template = template_at(tpm, handle)
    if template != UNIT_KEY_TEMPLATE:
        raise Failure(f"{side}: the key at {handle} is not the unit key's template: {template}")
    left = re.findall(r"0x[0-9a-fA-F]+", tpm.tool("tpm2_getcap", "handles-transient"))
    if left:
        raise Failure(f"{side}: transient objects left behind: {' '.join(left)}")


# A run that drew six keys in a row without a compact form (one run in 64) refuses with kind
# key-not-compact, and a station runs it again, as this does; the time is that of all the runs.
MAX_RUNS = 4


def run_tarnwick(exe, tpm, handle, verbose=False):
    """Seconds until provision succeeded, the last run's standard error, and the runs it took."""
    command = [exe, "--error-format", "json", *(["--verbose"] if verbose else []),
               "--device", f"tpm://localhost{tpm.socket}?handle={handle}", "provision"]
    elapsed = 0.0
    for runs in range(1, MAX_RUNS + 1):
        start = time.perf_counter()
        result = subprocess.run(command, capture_output=True)
        elapsed += time.perf_counter() - start
        err = result.stderr.decode(errors="replace")
        if result.returncode == 0 or '"kind":"key-not-compact"' not in err:
            break
    if result.returncode != 0 or not re.fullmatch(
            rb'\{\n  "key": "[1-9A-HJ-NP-Za-km-z]+",\n  "name": "[a-z]+-[a-z]+-[a-z]+"\n\}\n',
            result.stdout):
        raise Failure(f"tarnwick provision exited {result.returncode} (run {runs}): "
                      f"{result.stdout!r} {err.strip()}")
    return elapsed, err, runs


def run_tools(tpm, handle, work):
    start = time.perf_counter()
    result = subprocess.run(["bash", TOOLS_SCRIPT, tpm.socket, handle, work],
                            capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise Failure(f"tpm2-tools script exited {result.returncode}: {result.stderr.strip()}")
    with open(os.path.join(work, "key.pem")) as pem:
        if "BEGIN PUBLIC KEY" not in pem.read():
            raise Failure("tpm2-tools script: tpm2_readpublic wrote no PEM key")
    return elapsed


TRACE = re.compile(r"\s*([0-9.]+) ms tpm ([<>]) ?(TPM2_\w+)?")


def breakdown(trace):
    """Milliseconds per TPM command kind (command sent to response read, summed over the run) and
    the time outside them, from one --verbose trace."""
    per_command, inside, sent, name, last = {}, 0.0, None, None, 0.0
    for line in trace.splitlines():
        m = TRACE.match(line)
        if not m:
            if (t := re.match(r"\s*([0-9.]+) ms ", line)):
                last = float(t.group(1))
            continue
        t = float(m.group(1))
        last = t
        if m.group(2) == ">":
            sent, name = t, m.group(3)
        elif sent is not None:
            per_command[name] = per_command.get(name, 0.0) + (t - sent)
            inside += t - sent
            sent = None
    return per_command, last - inside, last


def find_tarnwick(given):
    if given:
        return given
    if os.environ.get("TARNWICK_BIN"):
        return os.environ["TARNWICK_BIN"]
    built = sorted(glob.glob(os.path.join(ROOT, "build", "*", "src", "tarnwick")),
                   key=os.path.getmtime)
    if not built:
        raise Failure("no tarnwick executable: build one or name it with --tarnwick")
    return built[-1]


def ms(seconds):
    return f"{seconds * 1e3:8.1f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--tarnwick")
    parser.add_argument("--breakdown", action="store_true")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    missing = [p for p in ("swtpm", "tpm2_createprimary", "tpm2_readpublic") if not shutil.which(p)]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed")
        return SKIP

    exe = find_tarnwick(args.tarnwick)
    times = {"tarnwick": [], "tools": []}
    reruns = 0
    traces = []
    with tempfile.TemporaryDirectory(prefix="tpm-bench-") as parent:
        for round_ in range(args.rounds):
            sides = ["tarnwick", "tools"] if round_ % 2 == 0 else ["tools", "tarnwick"]
            for side in sides:
                work = tempfile.mkdtemp(dir=parent)
                with Swtpm(parent) as tpm:
                    if side == "tarnwick":
                        elapsed, _, runs = run_tarnwick(exe, tpm, HANDLE)
                        reruns += runs - 1
                    else:
                        elapsed = run_tools(tpm, HANDLE, work)
                    check_left(side, tpm, HANDLE)
                times[side].append(elapsed)
            if args.breakdown:
                with Swtpm(parent) as tpm:
                    traces.append(breakdown(run_tarnwick(exe, tpm, HANDLE, True)[1]))

    med = {side: statistics.median(t) for side, t in times.items()}
    print(f"tarnwick: {exe}")
    print(f"{args.rounds} rounds, each side on a fresh swtpm; the key at {HANDLE} has the unit "
          f"key's template on both sides and no transient object is left")
    for side, label in (("tarnwick", "tarnwick provision"), ("tools", "tpm2-tools script")):
        print(f"  {label:20} median {ms(med[side])}  (min {ms(min(times[side])).strip()}, "
              f"max {ms(max(times[side])).strip()})")
    if reruns:
        print(f"  ({reruns} tarnwick run(s) drew no compact key and were run again, within "
              f"their round's time)")
    ratio = med["tarnwick"] / med["tools"]
    print(f"  ratio tarnwick/tools {ratio:.3f} (goal: at most 0.5)")
    if traces:
        kinds = sorted({k for per, _, _ in traces for k in per})
        print(f"  tarnwick --verbose, median over {len(traces)} runs, ms from its first trace line:")
        for kind in kinds:
            print(f"    {kind:22} {statistics.median(per.get(kind, 0.0) for per, _, _ in traces):7.2f}")
        print(f"    {'outside TPM commands':22} {statistics.median(o for _, o, _ in traces):7.2f}")
        print(f"    {'last trace line':22} {statistics.median(t for _, _, t in traces):7.2f}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)
