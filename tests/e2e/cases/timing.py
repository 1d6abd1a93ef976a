"""The chip at its longest times, a chip that never answers, and the simulator's own priority: a
command waits as long as the chip may take, and gives up on one that does not answer."""

import re
import subprocess
import sys
import time

from e2e_support import (INFO_DOC, BusLog, Failure, Rows, case, expect, expect_result,
                         key_doc, provisioned, verify)

# The chip maker's longest times at the default clock for GenKey and Sign: every key and every
# signature is fetched after many polls.
SLOW_GENKEY_SIGN = {"time": {"genkey": "115ms", "sign": "115ms"}}

# The chip maker's longest times: --slow for every command at the default clock, and GenKey, Sign
# and ECDH at the slowest clock setting.
MAX_TIMES = {"slow": True, "time": {"genkey": "653ms", "sign": "665ms", "ecdh": "531ms"}}
MAX_TIME_COMMANDS = (["provision"], ["info"], ["key"], ["config"], ["pubkey"],
                     ["sign", "--message", "00"], ["csr", "--subject", "CN=a"],
                     ["test", "--count", "1"], ["bench", "-i", "1"], ["key", "--generate"])

# A wrapper that writes its own scheduling policy to FILE.command and those of its parent's (the
# simulator's) threads to FILE.chip, then runs the rest of its arguments.
RECORD_POLICIES = [sys.executable, "-c", """
import glob, os, sys
def policy(path):
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()[38]  # field 41 of /proc/PID/stat
with open(sys.argv[1] + ".command", "w") as f:
    f.write(policy("/proc/self/stat"))
with open(sys.argv[1] + ".chip", "w") as f:
    f.write(" ".join(sorted({policy(p) for p in glob.glob(f"/proc/{os.getppid()}/task/*/stat")})))
os.execvp(sys.argv[2], sys.argv[2:])
"""]


def slow_genkey_sign(link):
    chip = provisioned(link, seed=51, **SLOW_GENKEY_SIGN).chip
    generated = chip.run("key", "--generate", seed=53, **SLOW_GENKEY_SIGN)
    expect_result("key --generate", generated, 0, err=b"")
    key = key_doc(generated.out)[0]
    benched = chip.run("bench", "-i", "3", **SLOW_GENKEY_SIGN)
    expect_result("bench -i 3", benched, 0, err=b"")
    m = re.search(rb'"avg_ms": ([0-9]+(?:\.[0-9]+)?),\n  "iterations": 3,', benched.out)
    if not m:
        raise Failure(f"bench printed {benched.out!r}")
    if float(m.group(1)) < 115:
        raise Failure(f"bench average {m.group(1)} ms, below the chip's Sign time")
    # The chip answers the lock read, the key read and one signature (Random, Nonce, Sign), then
    # falls silent.
    tested = chip.run("test", die_after=5, **SLOW_GENKEY_SIGN)
    expect_result("test", tested, 0, err=b"")
    expect("signature lines", sum(1 for line in tested.out.split(b"\n") if line.startswith(b"[")), 1)
    verify(key, tested.out)


def slowest_genkey(link):
    """GenKey at the slowest clock setting, the longest any command takes."""
    unit = provisioned(link, seed=61)
    log = link.path("bus.log")
    generated = unit.chip.run("key", "--generate", seed=62, time={"genkey": "653ms"}, log=log)
    expect_result("key --generate", generated, 0, err=b"")
    if generated.out == unit.out:
        raise Failure("key --generate kept the old key")
    # One GenKey, waited for rather than repeated. Counted on I2C only, where every transfer is
    # answered as it is made (see fault_noncompact).
    if link.name == "i2c":
        expect("GenKey commands for one key", BusLog(log).commands("40 04"), 1)


def max_time_chip(link):
    """A chip that answers every command only at its longest time: every command still works."""
    chip = link.chip()
    rows = Rows()
    for command in MAX_TIME_COMMANDS:
        with rows.row(" ".join(command)):
            expect_result(" ".join(command), chip.run(*command, seed=3, **MAX_TIMES), 0, err=b"")
    rows.check()


def fault_no_reply(link):
    """The chip takes every command and never answers: each of the 10 attempts of Info polls for
    the reply until Info's longest time (5 ms) plus the 50 ms margin. 10 x 55 ms is the floor."""
    start = time.monotonic()
    result = link.chip(stateless=True).run("info", drop=1000)
    ms = (time.monotonic() - start) * 1000
    expect_result("info", result, 1, out=b"", err=b"Error: timeout/retry error\n")
    # The upper bound only tells giving up from hanging, since a loaded machine stretches every
    # wait (5.3 s was seen under the sanitizers at load 15).
    if not 550 <= ms <= 60000:
        raise Failure(f"the error came after {ms:.0f} ms")


def chip_priority(link):
    """The simulated chip answers at real-time priority where the system allows it, so that a
    loaded machine cannot starve it past a command's time limit; the command it serves must never
    inherit that priority."""
    try:
        may_rt = subprocess.run(["chrt", "-f", "1", "true"], stderr=subprocess.DEVNULL).returncode == 0
    except FileNotFoundError:
        may_rt = False
    policies = link.path("policy")
    result = link.chip(stateless=True).run("info", wrap=RECORD_POLICIES + [policies])
    expect_result("info", result, 0, out=INFO_DOC)
    with open(policies + ".command") as f:
        expect("the command's scheduling policy (0: normal)", f.read(), "0")
    if may_rt:
        with open(policies + ".chip") as f:
            expect("the simulator's threads' scheduling policies (1: FIFO)", f.read(), "1")


CASES = [
    case("slow_genkey_sign", slow_genkey_sign),
    case("slowest_genkey", slowest_genkey),
    case("max_time_chip", max_time_chip, timeout=300, cost=20),
    case("fault_no_reply", fault_no_reply),
    case("chip_priority", chip_priority),
]
