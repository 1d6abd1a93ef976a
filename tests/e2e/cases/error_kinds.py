"""--error-format json: the kind that names each failure of the chip, its link or the process
around it, with the same texts as the report without the option."""

import sys
import time

from e2e_support import (Failure, Rows, case, expect, expect_kind, expect_result,
                         invalid_device, provisioned, text_report)

# Holds the device's lock, as a tarnwick run on the same chip does, then runs its arguments.
HOLD_DEVICE = [sys.executable, "-c", """
import fcntl, os, sys
node = "/dev/" + os.environ["TARNWICK_DEVICE"].split("://", 1)[1]
fd = os.open(node, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.flock(fd, fcntl.LOCK_EX)
os.set_inheritable(fd, True)
os.execvp(sys.argv[1], sys.argv[1:])
"""]

# What the chip, the link or the process around it does wrong, and the kind that names it, with
# the error's texts (the --device check reports a chip that cannot be opened). Rows: label,
# links, arguments, simulator options, kind, error, causes, whether the text report is the
# --device check's.
CHIP_ERROR_KINDS = [
    ("silent chip", ("swi", "i2c"), ["info"], {"silent": True}, "no-answer",
     "timeout/retry error", [], False),
    ("replies stay damaged", ("swi", "i2c"), ["info"], {"corrupt_crc": 1000}, "no-answer",
     "timeout/retry error", [], False),
    ("bus held low", ("i2c",), ["info"], {"bus_error": True}, "bus-error",
     "timeout/retry error", ["Input/output error (EIO) on /dev/i2c-1"], False),
    ("unit not provisioned", ("swi", "i2c"), ["key"], {}, "not-provisioned",
     "the unit is not provisioned: its data zone is unlocked and the slot keeps no key yet; run "
     "provision", [], False),
    ("node is no adapter", ("i2c",), ["info"], {"not_adapter": True}, "no-device",
     "ecc608 error", ["io error", "Inappropriate ioctl for device"], True),
]


def error_kinds(link):
    """Each failure of the chip or its link names its kind with --error-format json, and the text
    report without the option holds the same texts."""
    rows = Rows()
    for label, links, args, faults, kind, error, causes, device_check in CHIP_ERROR_KINDS:
        if link.name not in links:
            continue
        with rows.row(label):
            chip = link.chip(stateless=True)
            doc = expect_kind(chip.run("--error-format", "json", *args, **faults), kind)
            expect("error and causes", (doc["error"], doc["causes"]), (error, causes))
            text = invalid_device(error) if device_check else text_report(doc)
            expect_result("text report", chip.run(*args, **faults), 1, out=b"", err=text)
    # A chip that refuses to sign: the refusal is the chip's, not a bad signature.
    with rows.row("signature refused"):
        chip = provisioned(link, seed=5).chip
        doc = expect_kind(chip.run("--error-format", "json", "sign", "--message", "01",
                                   status={"sign": "0x0F"}), "chip-refused")
        expect("error and causes", (doc["error"], doc["causes"]),
               ("signature error", ["signature error: ecc error ExecError",
                                    "ecc error ExecError"]))
    rows.check()


def device_held(link):
    """Another process holds the device past the 20 s wait: device-busy, worth a retry."""
    start = time.monotonic()
    doc = expect_kind(link.chip(stateless=True).run("--error-format", "json", "info",
                                                    wrap=HOLD_DEVICE), "device-busy")
    expect("error", doc["error"], "ecc608 error")
    expect("first cause", doc["causes"][:1], ["device busy"])
    if time.monotonic() - start < 19:
        raise Failure("gave up before the 20 s wait")


CASES = [
    case("error_kinds", error_kinds),
    # A pseudo-terminal is one node for every opener, so another process's lock shows there.
    case("device_held", device_held, links=("swi",)),
]
