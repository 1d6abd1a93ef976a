"""What the chip or the bus said when a command gave up: the chip's last status, or the system's
error on the bus, named in a cause line, and one kind for one fault in every command."""

import json

from e2e_support import (RUNNER, BusLog, Rows, case, expect, expect_kind, expect_result,
                         provisioned, text_report)

# A self-test failure is cleared by a wake and an ECC fault may pass on a retry: only a chip that
# answers every attempt with one has failed. Rows: label, arguments, the status the chip answers
# to every command of that name, the error and its causes, and whether the unit is provisioned
# first (the key commands read or make a key only on a provisioned unit).
CHIP_FAULTS = [
    ("info", ["info"], {"info": "0x07"}, "timeout/retry error",
     ["the chip's last answer: SelfTestError (0x07)"], False),
    ("key", ["key"], {"genkey": "0x05"}, "ecc608 error",
     ["timeout/retry error", "the chip's last answer: Fault (0x05)"], True),
    ("key --generate", ["key", "--generate"], {"genkey": "0x07"}, "timeout/retry error",
     ["the chip's last answer: SelfTestError (0x07)"], True),
    ("key on a blank unit", ["key"], {"read": "0x05"}, "ecc608 error",
     ["timeout/retry error", "the chip's last answer: Fault (0x05)"], False),
    ("provision", ["provision"], {"write": "0x05"}, "timeout/retry error",
     ["the chip's last answer: Fault (0x05)"], False),
]

# An adapter that fails every transfer with EIO (I2C only).
EIO = "Input/output error (EIO) on /dev/i2c-1"
BUS_FAULTS = [
    ("info", ["info"], "timeout/retry error", [EIO]),
    ("key", ["key"], "ecc608 error", ["timeout/retry error", EIO]),
    ("provision", ["provision"], "timeout/retry error", [EIO]),
]

# The opcodes of the commands whose status CHIP_FAULTS sets.
OPCODES = {"info": "30", "genkey": "40", "write": "12", "read": "02"}


def check(chip, args, faults, kind, error, causes):
    doc = expect_kind(chip.run("--error-format", "json", *args, **faults), kind)
    expect("error and causes", (doc["error"], doc["causes"]), (error, causes))
    expect_result("text report", chip.run(*args, **faults), 1, out=b"", err=text_report(doc))


def chip_failed(link):
    """A chip that answers every attempt with a self-test failure or an ECC fault: the attempts
    are made as before, then the report names its last status and the kind is chip-failed
    (reject the unit), in every command."""
    rows = Rows()
    for label, args, status, error, causes, provision_first in CHIP_FAULTS:
        with rows.row(label):
            name = label.replace(" ", "_").replace("-", "")
            if provision_first:
                chip = provisioned(link, name, seed=3).chip
            else:
                chip = link.chip(stateless=True)
            check(chip, args, {"status": status}, "chip-failed", error, causes)
            if link.name == "i2c":  # a pseudo-terminal may lose a reply and add an attempt
                log = link.path(name + ".log")
                chip.run(*args, status=status, log=log)
                opcode = OPCODES[next(iter(status))]
                expect("attempts of the failing command", BusLog(log).commands(opcode), 10)
    rows.check()


def bus_error(link):
    """An adapter that fails every transfer with EIO: bus-error in every command, with the
    system's error and the node in a cause line; detect reports the place the same way."""
    rows = Rows()
    for label, args, error, causes in BUS_FAULTS:
        with rows.row(label):
            check(link.chip(stateless=True), args, {"bus_error": True}, "bus-error", error, causes)
    with rows.row("detect"):
        result = link.chip(stateless=True).run_command(
            [*RUNNER, link.programs.tarnwick, "detect"], bus_error=True)
        expect_result("detect", result, 0, err=b"")
        expect("detect", json.loads(result.out), {"chips": [], "problems": [{
            "device": "ecc://i2c-1", "kind": "bus-error",
            "error": f"the bus failed at bus address 96: {EIO}"}]})
    rows.check()


CASES = [
    case("chip_failed", chip_failed),
    case("bus_error", bus_error, links=("i2c",)),
]
