#!/usr/bin/env python3
"""Fault campaign: provisioning disturbed in every way the simulated chip offers, then run again
as a station does, until each unit is finished or rejected for a reason that tells the station
to reject it. It looks at tarnwick from outside only: exit statuses, JSON documents, the kinds of
--error-format json, and the simulator's state file (through chip_state.py).

Usage:
    campaign.py [--links swi i2c] [--units N] [--seed S] [-j JOBS] [--json FILE]
                [--refault P] [--calibration FILE] [--unit LINK:INDEX ...]

Per unit: a fresh simulated chip with its own state file. Its first provision run gets one to
three faults drawn from the seed (FAULTS below): the chip falls silent after N commands (N over
the whole run's command count), a lost or damaged reply of a chosen command, damaged or missing
replies at the start, tarnwick killed (SIGKILL) at a random moment within a run's duration, a
streak of keys that have no compact form, a configuration word changed before the configuration
lock, and on I2C an adapter whose every transfer fails. Then provision runs again, each rerun
with a freshly drawn fault with probability --refault, at most three reruns for each fault drawn,
until it exits 0 with a key, or refuses with kind already-provisioned and `key` prints the key.

What a unit ends as:
    finished    provision exited 0 with a key, or refused with already-provisioned; then
                `status` must say provisioned and name the key (and after a refusal `key`, which
                the station reads the key with then, the same key), the refusal's cause lines
                must name that key and its name, and the key string must carry the public key
                (its x coordinate) of the private key in the state file's slot 0
    rejected    a run failed with a kind that tells the station to reject the unit, and a fault
                drawn for it explains that (a configuration word changed before the lock:
                verify-failed, locked-foreign)
    moved       on I2C, a configuration word changed before the lock (change-word) moved the
                chip to another bus address, where no station looks for it and no rerun at the
                usual address reaches it: the state file's address bytes name another address,
                and `status` there answers with that address
    unfinished  no provision finished it within its reruns (three for each fault drawn; fewer
                when two fault-free reruns in a row failed the same way with a kind that says
                a retry does not help)
    wrong key   a run exited 0 with a key that is not the key the unit ends with (the worst:
                the station keeps a key that no chip holds)
    broken      a finished unit that fails one of the checks above, a run that exited 0
                without a key document, a hung run, or a simulator that failed (status 125)

An unfinished, wrong-key or broken unit makes the exit status 1; each is printed with its seed,
its runs (faults, simulator seed, exit status, kind, error, key) and the command that replays it.
A replay draws the same faults from the same --seed and calibration: pass the summary of the
first run (--json) as --calibration, since the draws scale with the command count and duration
of a fault-free provision that the campaign measures on each link before it starts. Only the
moment a kill lands, and what a loaded pseudo-terminal loses, vary from run to run.

The short run is the CTest case e2e_campaign_short. The long run, by hand, for the record:
    python3 tests/e2e/campaign.py --units 2000 --seed 20261217 -j 2 --json campaign.json
A unit is mostly waiting (on the chip, the link and the driver's timeouts): about 1.1 s on the
single-wire link and 0.6 s on I2C when it is finished, twice that when it is not. With -j 2 (two
units at a time) on two cores, the long run takes about half an hour; up to 40 minutes while
others load the machine.

Environment: TARNWICK_BIN, TARNWICK_RUNNER, TARNWICK_SIM as for run_e2e.py (the newest build's
executables otherwise). Exit status 0 when no unit is unfinished, broken or has a wrong key,
1 otherwise, 2 when the campaign could not start.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, "..", "common"))

import chip_state  # noqa: E402
import verify_signatures  # noqa: E402
from harness import RUNNER, Failure, key_doc  # noqa: E402
from simulator import LINKS, BusLog, Link, Programs  # noqa: E402

try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
except ImportError:  # the state file's key is then checked through `key` and `status` only
    ec = None

# Seconds before a run counts as hung (the slowest faulty run waits out a silent chip a few times).
RUN_TIMEOUT = 180
# The slot provision puts the key in (the device URL's default).
SLOT = 0

# Command opcodes as the bus log shows them, by the names tarnwick-sim's options take.
OPCODES = {"02": "read", "12": "write", "17": "lock", "40": "genkey", "30": "info",
           "1b": "random", "16": "nonce", "41": "sign", "43": "ecdh", "20": "update_extra",
           "45": "verify"}
# Commands that change the chip: a lost reply there leaves the host unsure of what happened.
CHANGING = ("write", "lock", "genkey")

# Fault types: weight of the draw, links the simulator models it on, kinds of error that it
# makes a legitimate reason to reject the unit.
FaultType = collections.namedtuple("FaultType", "weight links rejects")
FAULTS = {
    "die-after": FaultType(3, LINKS, ()),
    "kill": FaultType(2, LINKS, ()),
    "lose-reply": FaultType(2, LINKS, ()),
    "corrupt-reply": FaultType(2, LINKS, ()),
    "corrupt-crc": FaultType(1, LINKS, ()),
    "drop": FaultType(1, LINKS, ()),
    "noncompact": FaultType(2, LINKS, ()),
    # The chip refuses the CRC lock; the station is told to reject (verify-failed). Had the
    # changed word been locked in, the unit would be foreign (locked-foreign).
    "change-word": FaultType(1, LINKS, ("verify-failed", "locked-foreign")),
    "bus-error": FaultType(1, ("i2c",), ()),
}
# The simulator takes one of these a run.
EXCLUSIVE = {"lose-reply", "corrupt-reply"}
# How many faults a first run gets, with their weights.
FIRST_RUN_FAULTS = ((1, 55), (2, 30), (3, 15))
# Reruns allowed for each fault drawn.
RERUNS_PER_FAULT = 3
# Faults drawn for the reruns of one unit, at most: most reruns run as the station's would.
MAX_RERUN_FAULTS = 2

# The bus address the device URL's default names, where provision looks for the chip.
DEFAULT_ADDRESS = 0x60
# Fault types that can move a chip to another I2C address: the first byte of configuration word
# 4 is I2C_Address.
MOVES = ("change-word",)

# Kinds whose station action is to reject the unit (docs/tarnwick.1, ERROR KINDS).
REJECT_KINDS = {"locked-foreign", "unsupported-part", "chip-failed", "verify-failed",
                "bad-signature", "chip-refused", "locked-without-key"}

# Starts its arguments after writing its own process id to the file named first.
KILLABLE = ["sh", "-c", 'echo $$ > "$0"; exec "$@"']
# Runs commands (`status`, `key`) in one simulator run; each leaves
# <dir>/<command>.{out,err,rc}. Arguments: the directory, the commands joined by spaces, tarnwick.
CHECK_SCRIPT = ('d=$1; cs=$2; shift 2; for c in $cs; do '
                '"$@" --device "$TARNWICK_DEVICE" $c >"$d/$c.out" 2>"$d/$c.err"; '
                'echo $? >"$d/$c.rc"; done')


# --- calibration --------------------------------------------------------------------------------

def calibrate(link, programs, rounds=3):
    """A fault-free provision on fresh chips: the commands of the run (opcode names in order) and
    the longest time tarnwick ran (from its start, as a kill counts), which the draws scale with."""
    commands, seconds = None, 0.0
    for i in range(rounds):
        with tempfile.TemporaryDirectory(prefix="tarnwick-campaign-") as work:
            chip = Link(link, work, programs).chip()
            log = os.path.join(work, "bus.log")
            pid_file = os.path.join(work, "pid")
            result = run(chip.argv("provision", wrap=KILLABLE + [pid_file], seed=1000 + i, log=log))
            # From the moment tarnwick started (the wrapper writes the file then) to the end.
            seconds = max(seconds, time.time() - os.path.getmtime(pid_file))
            if result["status"] != 0:
                raise Failure(f"{link}: a fault-free provision failed: {result}")
            names = [OPCODES.get(p.split()[1], "0x" + p.split()[1])
                     for p in BusLog(log).packets()]
            # A late pty reply makes the driver send a command again: keep the shortest run.
            if commands is None or len(names) < len(commands):
                commands = names
    return {"commands": commands, "seconds": round(seconds, 3)}


# --- drawing faults -----------------------------------------------------------------------------

def draw_faults(rng, link, profile, count):
    """`count` faults of distinct types, each {"type", "options"(, "kill_after")}."""
    types = [t for t, f in FAULTS.items() if link in f.links]
    chosen = []
    while len(chosen) < count:
        t = rng.choices(types, [FAULTS[t].weight for t in types])[0]
        if t in chosen or (t in EXCLUSIVE and EXCLUSIVE & set(chosen)):
            continue
        chosen.append(t)
    return [draw_fault(rng, t, profile) for t in chosen]


def draw_fault(rng, kind, profile):
    commands = profile["commands"]
    if kind == "die-after":
        return {"type": kind, "options": {"die_after": rng.randrange(len(commands))}}
    if kind in ("lose-reply", "corrupt-reply"):
        # Half the time a command that changes the chip, else any command of the run.
        changing = [i for i, name in enumerate(commands) if name in CHANGING]
        at = rng.choice(changing if changing and rng.random() < 0.5 else range(len(commands)))
        name = commands[at]
        nth = commands[:at + 1].count(name)
        return {"type": kind, "options": {kind.replace("-", "_"): f"{name}:{nth}"}}
    if kind == "corrupt-crc":
        return {"type": kind, "options": {"corrupt_crc": rng.randint(1, 12)}}
    if kind == "drop":
        return {"type": kind, "options": {"drop": rng.randint(1, 12)}}
    if kind == "noncompact":
        return {"type": kind, "options": {"noncompact": rng.randint(1, 10)}}
    if kind == "change-word":
        return {"type": kind, "options": {"change_word_before_lock": rng.randrange(32)}}
    if kind == "bus-error":
        return {"type": kind, "options": {"bus_error": True}}
    if kind == "kill":
        return {"type": kind, "options": {},
                "kill_after": round(rng.uniform(0, profile["seconds"]), 4)}
    raise ValueError(kind)


def describe(faults):
    if not faults:
        return "none"
    parts = []
    for f in faults:
        if f["type"] == "kill":
            parts.append(f"kill after {f['kill_after'] * 1000:.0f} ms")
        else:
            (option, value), = f["options"].items()
            option = "--" + option.replace("_", "-")
            parts.append(option if value is True else f"{option} {value}")
    return ", ".join(parts)


# --- running ------------------------------------------------------------------------------------

def run(argv, kill_after=None, pid_file=None, tarnwick=None):
    """Starts argv in a process group of its own; with kill_after, kills the tarnwick process
    (whose id the KILLABLE wrapper writes to pid_file) that many seconds after it started.
    Returns {"status", "out", "err", "seconds", "killed"}; status None when it hung."""
    start = time.monotonic()
    proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    killed = threading.Event()
    killer = None
    if kill_after is not None:
        killer = threading.Thread(target=_kill_later,
                                  args=(proc, pid_file, kill_after, tarnwick, killed))
        killer.start()
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)  # the group this run started, nothing else
        out, err = proc.communicate()
        status = None
    if killer:
        killer.join()
    return {"status": status, "out": out, "err": err,
            "seconds": time.monotonic() - start, "killed": killed.is_set()}


def _kill_later(proc, pid_file, delay, tarnwick, killed):
    pid = None
    while proc.poll() is None and pid is None:
        try:
            with open(pid_file) as f:
                text = f.read()
            pid = int(text) if text.endswith("\n") else None  # written up to its line break
        except (OSError, ValueError):
            pid = None
        if pid is None:
            time.sleep(0.0005)
    started = time.monotonic()
    while proc.poll() is None and time.monotonic() - started < delay:
        time.sleep(min(0.001, max(0.0, delay - (time.monotonic() - started))))
    # Only our own tarnwick, still running under this simulator run.
    if pid is not None and proc.poll() is None and _is_ours(pid, proc.pid, tarnwick):
        try:
            os.kill(pid, signal.SIGKILL)
            killed.set()
        except ProcessLookupError:
            pass


def _is_ours(pid, ancestor, program):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read().split(b"\0")
        if os.fsencode(program) not in cmdline:
            return False
        while pid > 1:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
            if pid == ancestor:
                return True
    except (OSError, ValueError, IndexError):
        return False
    return False


def provision(chip, work, faults, seed, number):
    """One provision run with its faults; its record for the unit's history."""
    options = {}
    for f in faults:
        options.update(f["options"])
    kill_after = next((f["kill_after"] for f in faults if f["type"] == "kill"), None)
    pid_file = os.path.join(work, f"run{number}.pid")
    wrap = KILLABLE + [pid_file] if kill_after is not None else ()
    result = run(chip.argv("--error-format", "json", "provision", wrap=wrap, seed=seed, **options),
                 kill_after, pid_file, chip.link.programs.tarnwick)
    record = {"run": number, "faults": faults, "seed": seed, "status": result["status"],
              "seconds": round(result["seconds"], 3), "killed": result["killed"],
              "key": None, "name": None, "kind": None, "retry": None, "error": None,
              "causes": None}
    if result["status"] == 0:
        try:
            record["key"], record["name"] = key_doc(result["out"])
        except Failure as e:
            record["error"] = str(e)
    elif result["status"] == 1:
        last = result["err"].rstrip(b"\n").rsplit(b"\n", 1)[-1]
        try:
            doc = json.loads(last)
            record.update(kind=doc["kind"], retry=doc["retry"], error=doc["error"],
                          causes=doc["causes"])
        except (ValueError, KeyError, TypeError):
            record["error"] = "no --error-format json document: " + \
                result["err"][-300:].decode(errors="replace")
    elif result["status"] is not None and result["status"] != 137:
        record["error"] = result["err"][-300:].decode(errors="replace")
    return record


def checks(chip, work, commands):
    """tarnwick's commands on the unit as it stands: {command: (status, document)}."""
    folder = os.path.join(work, "checks")
    os.makedirs(folder, exist_ok=True)
    result = run(chip.command_argv(["sh", "-c", CHECK_SCRIPT, "sh", folder, " ".join(commands),
                                    *RUNNER, chip.link.programs.tarnwick]))
    if result["status"] != 0:
        raise Failure(f"the check run ended with {result['status']}: "
                      f"{result['err'][-300:].decode(errors='replace')}")
    found = {}
    for c in commands:
        with open(os.path.join(folder, f"{c}.rc")) as f:
            status = int(f.read())
        with open(os.path.join(folder, f"{c}.out"), "rb") as f:
            out = f.read()
        try:
            found[c] = (status, json.loads(out) if status == 0 else None)
        except ValueError:
            found[c] = (status, None)
    return found


def key_x(key):
    """The x coordinate a key string carries, or None when it is no key string."""
    try:
        return verify_signatures.base58check_decode(key)[-32:]
    except verify_signatures.Mismatch:
        return None


def state_public_key(state_path):
    """The uncompressed public point of the private key in the state file's slot, or None."""
    scalar = chip_state.ChipState(state_path).slot_key(SLOT)
    if scalar is None or ec is None:
        return None
    key = ec.derive_private_key(scalar, ec.SECP256R1())
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)


# --- one unit -----------------------------------------------------------------------------------

def unit(link, index, ctx, first_faults=None):
    """Runs one unit to its end; returns its record (outcome, problems, runs). `first_faults`
    replaces the faults drawn for the first run (a case that needs one fault in particular)."""
    rng = random.Random(f"{ctx.seed}:{link}:{index}")
    profile = ctx.calibration[link]
    count = rng.choices(*zip(*FIRST_RUN_FAULTS))[0]
    faults = draw_faults(rng, link, profile, count)
    if first_faults is not None:
        faults, count = list(first_faults), len(first_faults)
    drawn = list(faults)
    record = {"link": link, "unit": index, "seed": ctx.seed, "outcome": None, "problems": [],
              "runs": [], "checks": None}
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tarnwick-campaign-") as work:
        chip = Link(link, work, ctx.programs).chip()
        while True:
            r = provision(chip, work, faults, rng.getrandbits(31), len(record["runs"]) + 1)
            record["runs"].append(r)
            if r["status"] == 0 or r["kind"] == "already-provisioned":
                finish(record, chip, work)
                break
            if r["status"] not in (1, 137):  # hung (None), or the simulator failed (125)
                record["problems"].append(
                    "run hung" if r["status"] is None else f"run ended with status {r['status']}")
                record["outcome"] = "broken"
                break
            # Only the fault of the same run explains it: one drawn earlier may not have acted.
            if r["kind"] in REJECT_KINDS and any(
                    r["kind"] in FAULTS[f["type"]].rejects for f in r["faults"]):
                record["outcome"] = "rejected"
                break
            if len(record["runs"]) - 1 >= RERUNS_PER_FAULT * len(drawn) or stuck(record["runs"]):
                moved = moved_to(chip, drawn)
                record["outcome"] = "moved" if moved else "unfinished"
                record["checks"] = moved or state_of(chip, work)
                break
            refault = len(drawn) - count < MAX_RERUN_FAULTS and rng.random() < ctx.refault
            faults = draw_faults(rng, link, profile, 1) if refault else []
            drawn += faults
    # A key kept by a station that the unit does not end with: whatever else happened.
    final = (record.get("checks") or {}).get("key")
    for r in record["runs"]:
        if r["status"] == 0 and r["key"] is not None and r["key"] != final:
            record["problems"].append(f"run {r['run']} printed {r['key']} with status 0, "
                                      f"the unit ends with {final}")
            record["outcome"] = "wrong key"
    record["seconds"] = round(time.monotonic() - start, 3)
    return record


def stuck(runs):
    """Two fault-free reruns in a row failed the same way, with a kind that says a retry does not
    help: the next one will fail too, and a unit that provision cannot finish need not wait out
    the rest of its reruns."""
    if len(runs) < 3 or runs[-1]["faults"] or runs[-2]["faults"]:
        return False
    return all(r["status"] == 1 and r["retry"] is False for r in runs[-2:]) and \
        (runs[-1]["kind"], runs[-1]["error"], runs[-1]["causes"]) == \
        (runs[-2]["kind"], runs[-2]["error"], runs[-2]["causes"])


def finish(record, chip, work):
    """The unit's last run finished it: what the chip holds must be what the station kept."""
    last = record["runs"][-1]
    problems = record["problems"]
    # After a refusal the station reads the key with `key`; status reads it too.
    refused = last["kind"] == "already-provisioned"
    try:
        found = checks(chip, work, ("key", "status") if refused else ("status",))
    except Failure as e:
        problems.append(str(e))
        record["outcome"] = "broken"
        return
    status_of = {c: s for c, (s, _) in found.items()}
    status = found["status"][1] or {}
    key = (found["key"][1] or {}) if refused else {"key": status.get("key"),
                                                   "name": status.get("name")}
    record["checks"] = {"key": key.get("key"), "name": key.get("name"),
                        "state": status.get("state"), "status_key": status.get("key"),
                        "exit": status_of}
    if any(s != 0 for s in status_of.values()):
        problems.append(f"exit statuses of the checks: {status_of}")
    if last["status"] == 0 and last["key"] is None:
        problems.append(f"provision exited 0 without a key document: {last['error']}")
    if status.get("state") != "provisioned":
        problems.append(f"status says {status.get('state')!r}, not provisioned")
    if key.get("key") != status.get("key"):
        problems.append("key and status name different keys")
    if key.get("key") is None:
        problems.append("the unit shows no key")
    if last["kind"] == "already-provisioned":
        causes = "\n".join(last["causes"] or [])
        if key.get("key") is None or key["key"] not in causes or key["name"] not in causes:
            problems.append(f"the refusal's causes do not name the key {key.get('key')} "
                            f"({key.get('name')}): {last['causes']}")
    point = state_public_key(chip.state)
    if ec is not None:
        if point is None:
            problems.append(f"the state file holds no key in slot {SLOT}")
        elif key.get("key") and key_x(key["key"]) != point[1:33]:
            problems.append("the key string does not carry the public key of the state file's "
                            f"private key (x {point[1:33].hex()})")
    record["outcome"] = "broken" if problems else "finished"


def state_address(state_path):
    """The 7-bit I2C address the state file's configuration gives the chip: byte 16, or byte 85
    when ChipMode (byte 19) bit 0 selects it; both hold the 8-bit form."""
    state = chip_state.ChipState(state_path)
    return (state.config(85) if state.config(19) & 0x01 else state.config(16)) >> 1


def moved_to(chip, drawn):
    """For a unit no rerun finished: its checks at its new address when a fault drawn for it
    moved the chip there on I2C and it answers there as the chip at that address, else None."""
    if chip.link.name != "i2c" or not any(f["type"] in MOVES for f in drawn):
        return None
    address = state_address(chip.state)
    if address == DEFAULT_ADDRESS:
        return None
    # The device URL's port is the address; status reads and changes nothing.
    result = run(chip.argv("status", query=f":{address}"))
    try:
        status = json.loads(result["out"]) if result["status"] == 0 else {}
    except ValueError:
        status = {}
    if status.get("i2c_address") != address:
        return None
    return {"key": None, "state": status.get("state"), "address": address,
            "zones": chip.locked_zones(), "exit": {"status": result["status"]}}


def state_of(chip, work):
    """What is left of an unfinished unit, for its history."""
    try:
        found = checks(chip, work, ("status",))
    except Failure as e:
        return {"error": str(e)}
    status = found["status"][1] or {}
    return {"key": None, "state": status.get("state"), "zones": chip.locked_zones(),
            "exit": {c: s for c, (s, _) in found.items()}}


# --- the campaign -------------------------------------------------------------------------------

class Context:
    def __init__(self, programs, seed, refault, calibration):
        self.programs, self.seed, self.refault = programs, seed, refault
        self.calibration = calibration


OUTCOMES = ("finished", "rejected", "moved", "unfinished", "wrong key", "broken")
FAILED = ("unfinished", "wrong key", "broken")


def summarize(records, links, ctx, jobs, seconds):
    summary = {"seed": ctx.seed, "links": links, "jobs": jobs, "refault": ctx.refault,
               "calibration": ctx.calibration, "seconds": round(seconds, 1), "per_link": {},
               "failures": [r for r in records if r["outcome"] in FAILED]}
    for link in links:
        mine = [r for r in records if r["link"] == link]
        drawn = collections.Counter(f["type"] for r in mine for run in r["runs"]
                                    for f in run["faults"])
        # Outcome by the fault types of the first run.
        by_fault = collections.defaultdict(collections.Counter)
        for r in mine:
            for t in {f["type"] for f in r["runs"][0]["faults"]}:
                by_fault[t][r["outcome"]] += 1
        times = sorted(r["seconds"] for r in mine)
        summary["per_link"][link] = {
            "units": len(mine),
            "outcomes": {o: sum(1 for r in mine if r["outcome"] == o) for o in OUTCOMES},
            "faults_drawn": dict(sorted(drawn.items())),
            "outcomes_by_first_fault": {t: dict(c) for t, c in sorted(by_fault.items())},
            "runs": sum(len(r["runs"]) for r in mine),
            # A kill drawn for a run that ends before its moment does not land.
            "kills_landed": sum(run["killed"] for r in mine for run in r["runs"]),
            "unit_seconds": {"mean": round(sum(times) / len(times), 3) if times else None,
                             "median": times[len(times) // 2] if times else None,
                             "max": times[-1] if times else None},
        }
    return summary


def print_summary(summary, summary_file, out=sys.stdout):
    p = printer(out)
    p(f"campaign seed {summary['seed']}, {summary['jobs']} jobs, rerun faults "
      f"{summary['refault']}, {summary['seconds']} s")
    for link, s in summary["per_link"].items():
        cal = summary["calibration"][link]
        o = s["outcomes"]
        p(f"{link}: {s['units']} units ({s['runs']} provision runs; a fault-free provision "
          f"{len(cal['commands'])} commands, {cal['seconds']} s)")
        p(f"  finished {o['finished']}, rejected as documented {o['rejected']}, moved "
          f"{o['moved']}, unfinished {o['unfinished']}, wrong keys {o['wrong key']}, broken "
          f"{o['broken']}")
        t = s["unit_seconds"]
        p(f"  seconds a unit: mean {t['mean']}, median {t['median']}, max {t['max']}")
        p("  faults drawn: " + ", ".join(f"{t} {n}" for t, n in s["faults_drawn"].items()) +
          f" (kills landed: {s['kills_landed']})")
        for t, c in s["outcomes_by_first_fault"].items():
            p(f"    first run with {t}: " + ", ".join(f"{o} {n}" for o, n in sorted(c.items())))
    for r in summary["failures"]:
        print_unit(r, out, summary_file)


def print_histories(records, summary_file, out=sys.stdout):
    for r in records:
        print_unit(r, out, summary_file)


def printer(out):
    return lambda text: print(text, file=out, flush=True)


def print_unit(r, out=sys.stdout, summary_file=None):
    p = printer(out)
    p(f"\n{r['outcome'].upper()}: {r['link']} unit {r['unit']} (seed {r['seed']})")
    for problem in r["problems"]:
        p(f"  {problem}")
    for run in r["runs"]:
        what = "hung" if run["status"] is None else f"exit {run['status']}"
        if run["killed"]:
            what += " (killed)"
        if run["kind"]:
            what += f", {run['kind']}: {run['error']}"
            if run["causes"]:
                what += " / " + " / ".join(run["causes"])
        elif run["error"]:
            what += f": {run['error']}"
        if run["key"]:
            what += f", key {run['key']} ({run['name']})"
        p(f"  run {run['run']}: faults {describe(run['faults'])}; chip --seed {run['seed']}; "
          f"{what}; {run['seconds']} s")
    if r["checks"]:
        p(f"  after the last run: {json.dumps(r['checks'])}")
    p(f"  replay: {sys.argv[0]} --seed {r['seed']} --links {r['link']} "
      f"--unit {r['link']}:{r['unit']} --calibration {summary_file or 'SUMMARY.json'}")


def unit_id(text):
    link, _, index = text.partition(":")
    if link not in LINKS or not index.isdigit():
        raise argparse.ArgumentTypeError(f"not LINK:INDEX (e.g. swi:7): {text}")
    return link, int(index)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--links", nargs="+", choices=LINKS, default=list(LINKS))
    parser.add_argument("--units", type=int, default=30, help="units per link (default 30)")
    parser.add_argument("--seed", type=int, default=1, help="the campaign's seed (default 1)")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1,
                        help="units at a time (default: the number of processors)")
    parser.add_argument("--json", help="write the summary, with every failed unit, to this file")
    parser.add_argument("--refault", type=float, default=0.2,
                        help="chance that a rerun gets a freshly drawn fault (default 0.2)")
    parser.add_argument("--calibration", help="a summary file (--json) whose calibration to "
                        "draw from instead of measuring, to replay its units")
    parser.add_argument("--unit", action="append", default=[], metavar="LINK:INDEX", type=unit_id,
                        help="run only this unit (repeatable)")
    parser.add_argument("--history", action="store_true",
                        help="print every unit's runs, not only those of failed units")
    args = parser.parse_args(argv)

    programs = Programs.from_environment()
    if not programs.tarnwick or not programs.sim:
        print("campaign.py: set TARNWICK_BIN and TARNWICK_SIM (nothing found under build/)",
              file=sys.stderr)
        return 2
    if ec is None:
        print("campaign.py: no Python cryptography module: the state file's key is not compared "
              "with the key string", file=sys.stderr)

    try:
        if args.calibration:
            with open(args.calibration) as f:
                calibration = json.load(f)["calibration"]
        else:
            calibration = {link: calibrate(link, programs) for link in args.links}
    except Failure as e:
        print(f"campaign.py: {e}", file=sys.stderr)
        return 2
    ctx = Context(programs, args.seed, args.refault, calibration)

    if args.unit:
        todo = args.unit
    else:
        todo = [(link, i) for i in range(args.units) for link in args.links]
    start = time.monotonic()
    records = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [pool.submit(unit, link, i, ctx) for link, i in todo]
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            records.append(future.result())
            if done % 200 == 0:
                print(f"{done}/{len(todo)} units, {time.monotonic() - start:.0f} s",
                      file=sys.stderr, flush=True)
    records.sort(key=lambda r: (r["link"], r["unit"]))
    links = [link for link in args.links if any(r["link"] == link for r in records)] or \
        sorted({link for link, _ in todo})
    summary = summarize(records, links, ctx, args.jobs, time.monotonic() - start)
    if args.history:
        print_histories(records, args.json or args.calibration)
    print_summary(summary, args.json or args.calibration)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)
    return 1 if summary["failures"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
