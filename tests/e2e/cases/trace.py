"""The trace (--verbose): what went out on the bus, the steps of provisioning, and why a device
could not be used, on standard error before the report."""

import re

from e2e_support import (INFO_DOC, TRACE_PREFIX, BusLog, Failure, case, expect, expect_result,
                         has_line, invalid_device, key_doc, trace_lines)

# In the order they happen: the key is made before the data lock.
PROVISION_STEPS = (b"provision zones read: config unlocked, data unlocked",
                   b"provision all 16 slots' configuration words read back and verified",
                   b"provision config zone locked, CRC 0x",
                   b"provision key generation attempt 1/6 in slot 0",
                   b"provision data zone locked")

# link: (device URL, its node, the first cause, the trace line of the failed open)
MISSING_DEVICES = {
    "i2c": ("ecc://i2c-77", "/dev/i2c-77", "io error",
            "sys open /dev/i2c-77 O_RDWR -> ENOENT (No such file or directory)"),
    "swi": ("ecc://ttyNOSUCH77", "/dev/ttyNOSUCH77", "serial port error",
            "sys open /dev/ttyNOSUCH77 O_RDWR|O_NOCTTY|O_NONBLOCK -> ENOENT (No such file or directory)"),
}


def trace_packets(err):
    """The command packets as the trace says they went out (one "attempt" line per sending)."""
    return [m.group(1).decode() for m in (
        re.match(rb"[0-9.]+ ms ecc [A-Za-z]+ attempt [0-9]+/[0-9]+: \[([0-9a-f ]+)\]", line)
        for line in err.split(b"\n")) if m]


def verbose_provision(link):
    chip = link.chip(stateless=True)
    quiet = chip.run("provision", seed=11)
    expect_result("provision", quiet, 0, err=b"")
    key_doc(quiet.out)
    log = link.path("bus.log")
    traced = chip.run("--verbose", "provision", seed=11, log=log)
    expect_result("provision --verbose", traced, 0)
    trace, _ = trace_lines(traced.err, 0)
    key_doc(traced.out)
    # Over I2C the simulator answers every transfer as it is made, so the same seed gives the same key.
    if link.name == "i2c":
        expect("--verbose and the key document", traced.out, quiet.out)
    # The command packets, in order, as the simulator received them and as the trace says they
    # went out.
    bus = BusLog(log)
    sent = bus.packets()
    if not sent:
        raise Failure("no command packet in the bus log")
    expect("packets in the trace", trace_packets(traced.err), sent)
    if link.name == "i2c":
        # Each transfer of the simulator's bus log, in the same words, in the trace's I2C_RDWR lines.
        traced_transfers = [m.group(1).decode() for m in (
            re.match(rb".* sys ioctl fd [0-9]+ I2C_RDWR (1 msg: .*) -> ", line) for line in trace) if m]
        expect("I2C transfers in the trace", traced_transfers, bus.i2c_transfers())
    at = 0
    for step in PROVISION_STEPS:
        found = traced.err.find(b" ms " + step, at)
        if found < 0:
            raise Failure(f"trace lacks [{step.decode()}] after the steps before it")
        at = found
    # Info's own packet, in the trace's hex style.
    info = chip.run("--verbose", "info")
    expect_result("info --verbose", info, 0, out=INFO_DOC)
    trace_lines(info.err, 0)
    if b"ecc Info attempt 1/10: [07 30 00 00 00 03 5d], wait " not in info.err:
        raise Failure(f"no Info packet in the trace: {info.err!r}")
    expect_result("info", chip.run("info"), 0, out=INFO_DOC, err=b"")


def verbose_missing_device(link):
    url, node, cause, failed_open = MISSING_DEVICES[link.name]
    expect_result("info", link.tarnwick("--device", url, "info"), 1, out=b"",
                  err=invalid_device("ecc608 error"))
    result = link.tarnwick("--device", url, "--verbose", "info")
    expect_result("info --verbose", result, 1, out=b"")
    trace, report = trace_lines(result.err, 5)
    for text in (failed_open, f"device cannot open {node}: ecc608 error"):
        if text.encode() not in result.err:
            raise Failure(f"stderr lacks [{text}]")
    has_line(trace, rb"^" + TRACE_PREFIX + rb"I2C buses present: ")
    has_line(trace, rb"^" + TRACE_PREFIX + rb"serial ports present: ")
    expect("error report", report, invalid_device(
        f"ecc608 error\n\nCaused by:\n    0: {cause}\n    1: No such file or directory")[:-1])


def verbose_wrong_node(link):
    if link.name == "swi":
        # Neither a serial port nor an I2C bus: the trace says why the device was refused.
        result = link.tarnwick("--device", "ecc://null", "--verbose", "info")
        expect_result("info --verbose", result, 1, out=b"")
        _, report = trace_lines(result.err, 4)
        if b"link /dev/null is neither /dev/tty... (single-wire) nor /dev/i2c... (I2C)" not in result.err:
            raise Failure(f"the trace does not say why: {result.err!r}")
        expect("error report", report,
               invalid_device("ecc608 error\n\nCaused by:\n    invalid ecc address")[:-1])
        return
    # /dev/i2c-1 exists but is a plain file: the kernel refuses the adapter's ioctls.
    chip = link.chip(stateless=True)
    expect_result("info", chip.run("info", not_adapter=True), 1, out=b"",
                  err=invalid_device("ecc608 error"))
    result = chip.run("--verbose", "info", not_adapter=True)
    expect_result("info --verbose", result, 1, out=b"")
    trace, report = trace_lines(result.err, 5)
    has_line(trace, rb"^" + TRACE_PREFIX + rb"ioctl fd [0-9]+ I2C_SLAVE_FORCE 0x60 \(96\) -> "
                    rb"ENOTTY \(Inappropriate ioctl for device\)$")
    expect("error report", report, invalid_device(
        "ecc608 error\n\nCaused by:\n    0: io error\n    1: Inappropriate ioctl for device")[:-1])


def verbose_silent(link):
    result = link.chip(stateless=True).run("--verbose", "info", silent=True)
    expect_result("info --verbose", result, 1, out=b"")
    trace, report = trace_lines(result.err, 1)
    expect("last line", report, b"Error: timeout/retry error")
    reason = rb"no acknowledge \(ENXIO\)" if link.name == "i2c" else rb"no usable reply"
    seen = [m.group(1) for m in (
        re.match(rb"[0-9.]+ ms ecc Info attempt ([0-9]+)/10 failed: " + reason + rb"; ", line)
        for line in trace) if m]
    expect("failed attempts seen", seen, [str(n).encode() for n in range(1, 11)])
    has_line(trace, rb"^" + TRACE_PREFIX + rb"Info attempt 10/10 failed: .*; giving up$")


CASES = [
    case("verbose_provision", verbose_provision),
    case("verbose_missing_device", verbose_missing_device),
    case("verbose_wrong_node", verbose_wrong_node),
    case("verbose_silent", verbose_silent),
]
