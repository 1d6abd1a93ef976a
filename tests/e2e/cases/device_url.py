"""What the device URL names besides the chip's node: a slot above 15, which every command that
uses the slot refuses before the chip hears anything, and a bus address in the wrong form."""

import os

from e2e_support import (INFO_DOC, Rows, bus_untouched, case, expect, expect_result,
                         invalid_device, provisioned)

# A slot above 15 names no key on the chip. Every command that uses the slot refuses it before
# anything reaches the chip: on a blank chip, provisioning would otherwise write and lock the
# configuration for good before GenKey refused the slot. Info names no slot and still works.
SLOT_REFUSED_COMMANDS = (["provision"], ["key"], ["key", "--generate"], ["bench", "-i", "1"],
                         ["test"], ["config"], ["pubkey"], ["sign", "--message", "00"],
                         ["csr", "--subject", "CN=a"], ["test", "--count", "1"])


def slot16(link):
    """Slot 16 names no configuration word, but info does not look at the slot."""
    chip = provisioned(link).chip
    expect_result("config", chip.run("config", query="?slot=16"), 1, out=b"",
                  err=b"Error: invalid ecc address\n")
    expect_result("info", chip.run("info", query="?slot=16"), 0, out=INFO_DOC, err=b"")


def slot_above_15(link):
    chip = link.chip()
    rows = Rows()
    for slot in (16, 255):
        for command in SLOT_REFUSED_COMMANDS:
            log = link.path(f"bus-{slot}-{'-'.join(command)}.log")
            with rows.row(f"slot={slot} {' '.join(command)}"):
                expect_result("run", chip.run(*command, query=f"?slot={slot}", log=log), 1,
                              out=b"", err=b"Error: invalid ecc address\n")
                bus_untouched(log)
    rows.check()
    expect("zones locked", chip.locked_zones(), "none")
    expect_result("info", chip.run("info", query="?slot=16"), 0, out=INFO_DOC, err=b"")


def bad_address(link):
    """A bus address in the wrong form is refused before the bus is opened: nothing at all
    happens on it. The address written as it should be reaches the chip."""
    rows = Rows()
    for port, command, why in [
            (":0x35", ["info"], 'invalid bus address "0x35": hexadecimal 0x35 is decimal 53; write 53'),
            (":192", ["key", "--generate"],
             'invalid bus address "192": 192 is the 8-bit form of the 7-bit address 96; write 96'),
            (":96", ["info"], None)]:
        log = link.path(f"bus{port[1:]}.log")
        with rows.row(port):
            result = link.chip(stateless=True).run(*command, query=port, log=log)
            if why is None:
                expect_result("good address", result, 0, out=INFO_DOC)
                expect("bus log for a good address", os.path.getsize(log) > 0, True)
            else:
                expect_result("bad address", result, 1, out=b"", err=invalid_device(why))
                bus_untouched(log)
    rows.check()


CASES = [
    case("slot16", slot16),
    case("slot_above_15", slot_above_15),
    case("bad_address", bad_address),
]
