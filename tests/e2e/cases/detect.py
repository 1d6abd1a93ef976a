"""detect: the I2C buses and the serial ports it looks at, what it reports where it finds no
chip, a node another process holds, and serial ports named by the device URL detect shows them
under."""

import json
import sys
import time

from e2e_support import BusLog, PROCESSES, RUNNER, Rows, case, expect, expect_result, provisioned

# detect on four adapters: the chip at 96 on i2c-1, a fresh chip at 53 on i2c-2, a node that
# refuses to open on i2c-3, nothing on i2c-4.
DETECT_BUSES = dict(chip=["2:53"], refused_bus=[3], empty_bus=[4])

REFUSED = ("permission denied: /dev/i2c-3 belongs to group root; the user must be in that group: "
           "io error: Permission denied")

NO_I2C_BUS = ("no I2C bus: there is no /dev/i2c-<n> node; the kernel makes one for each I2C "
              "adapter once the i2c-dev module is loaded (modprobe i2c-dev)")

NO_TTYNONE7 = "cannot open /dev/ttyNONE7: serial port error: No such file or directory"


def detect_chip(device, state):
    """A chip in detect's document: the simulator's 608A with its default serial."""
    return {"device": device, "part": "ECC608A", "revision": "00006002",
            "serial": "0123456789abcdefee", "state": state}


def problem(device, kind, error):
    return {"device": device, "kind": kind, "error": error}


def no_answer(bus, address):
    return (f"no answer at bus address {address} on /dev/i2c-{bus}: no chip there, or the wake did "
            f"not reach it (the chip wakes only on a bus at 100 kHz or slower)")


def detect_buses(link):
    """detect finds the chip at 96 on its own, the chip at 53 only when asked for 53, and says
    why nothing was found elsewhere; a node another process holds is skipped at once."""
    chip = provisioned(link).chip
    rows = Rows()
    at_96 = {"chips": [detect_chip("ecc://i2c-1", "provisioned")],
             "problems": [problem("ecc://i2c-2", "no-answer", no_answer(2, 96)),
                          problem("ecc://i2c-3", "permission", REFUSED),
                          problem("ecc://i2c-4", "no-answer", no_answer(4, 96))]}
    at_53 = {"chips": [detect_chip("ecc://i2c-1", "provisioned"),
                       detect_chip("ecc://i2c-2:53", "blank")],
             "problems": [problem("ecc://i2c-1:53", "no-answer", no_answer(1, 53)),
                          problem("ecc://i2c-2", "no-answer", no_answer(2, 96)),
                          problem("ecc://i2c-3", "permission", REFUSED),
                          problem("ecc://i2c-3:53", "permission", REFUSED),
                          problem("ecc://i2c-4", "no-answer", no_answer(4, 96)),
                          problem("ecc://i2c-4:53", "no-answer", no_answer(4, 53))]}
    held = {"chips": [], "problems": [problem("ecc://i2c-1", "device-busy",
                                              "/dev/i2c-1 is in use by another process; skipped"),
                                      *at_96["problems"]]}
    for label, argv, expected in [
            ("at 96", [*RUNNER, link.programs.tarnwick, "detect"], at_96),
            ("with --address 53", [*RUNNER, link.programs.tarnwick, "detect", "--address", "53"],
             at_53),
            ("i2c-1 held", [sys.executable, PROCESSES, "held", "/dev/i2c-1", "--", *RUNNER,
                            link.programs.tarnwick, "detect"], held)]:
        log = link.path(f"detect-{label.replace(' ', '_')}.log")
        with rows.row(label):
            started = time.monotonic()
            result = chip.run_command(argv, log=log, **DETECT_BUSES)
            expect_result("detect", result, 0, err=b"",
                          out=(json.dumps(expected, indent=2) + "\n").encode())
            # Well below the 20 s another command would wait for a held node.
            expect("detect took less than 10 s", time.monotonic() - started < 10, True)
            expect("commands that write, lock or generate",
                   BusLog(log).commands("(12|17|40 04)"), 0)
    rows.check()


def detect_serial(link):
    """On the single-wire link only the ports named are looked at: the chip's, and one that
    does not exist; the simulator makes no I2C adapter there, which detect reports first."""
    chip = link.chip(stateless=True)
    result = chip.run_command([*RUNNER, link.programs.tarnwick, "detect", "--serial", "{tty}",
                               "--serial", "/dev/ttyNONE7"])
    expect_result("detect", result, 0, err=b"")
    found = json.loads(result.out)
    device = found["chips"][0]["device"] if found["chips"] else None
    expect("detect", found, {
        "chips": [detect_chip(device, "blank")],
        "problems": [problem("/dev/i2c-*", "no-device", NO_I2C_BUS),
                     problem("ecc://ttyNONE7", "no-device", NO_TTYNONE7)]})
    expect("the chip's device URL", (device or "").startswith("ecc://ttySIM"), True)


def detect_serial_url(link):
    """A port given as the URL detect prints for it is the same port as its path. On the
    single-wire link (the simulator makes no I2C adapter) the chip is found under both names,
    after the problem that there is no I2C bus at all; over I2C the buses are found and a URL
    names a missing port by its node."""
    chip = link.chip(stateless=True)
    tarnwick = [*RUNNER, link.programs.tarnwick, "detect"]
    if link.name == "swi":
        result = chip.run_command([*tarnwick, "--serial", "{device}", "--serial", "{tty}"])
        expect_result("detect", result, 0, err=b"")
        found = json.loads(result.out)
        device = found["chips"][0]["device"] if found["chips"] else ""
        expect("the chip's device URL", device.startswith("ecc://ttySIM"), True)
        expected = {"chips": [detect_chip(device, "blank")] * 2,
                    "problems": [problem("/dev/i2c-*", "no-device", NO_I2C_BUS)]}
    else:
        result = chip.run_command([*tarnwick, "--serial", "ecc://ttyNONE7"])
        expect_result("detect", result, 0, err=b"")
        found = json.loads(result.out)
        expected = {"chips": [detect_chip("ecc://i2c-1", "blank")],
                    "problems": [problem("ecc://ttyNONE7", "no-device", NO_TTYNONE7)]}
    expect("detect", found, expected)


CASES = [
    case("detect_buses", detect_buses, links=("i2c",)),
    case("detect_serial", detect_serial, links=("swi",)),
    case("detect_serial_url", detect_serial_url),
]
