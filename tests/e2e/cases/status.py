"""status in each state a chip passes through, and every command on a device at the chip's
address that is not the chip."""

import json

import chip_state
from chip_state import ChipState
from e2e_support import BusLog, Rows, case, expect, expect_result, provisioned

# Slots of the simulator's blank image that already carry both provisioning words.
BLANK_SLOTS_AS_PROVISIONED = 0

# Every command that reaches the chip.
DEVICE_COMMANDS = (["info"], ["status"], ["key"], ["key", "--generate"], ["provision"], ["config"],
                   ["test"], ["test", "--count", "1"], ["bench", "-i", "1"], ["pubkey"],
                   ["sign", "--message", "00"], ["csr", "--subject", "CN=a"])

NOT_CHIP = b"no ECC608 at bus address 86 (0x56)"


def status_doc(state, locked, slots, key=None):
    """The status document of the simulator's chip (a 608A at 96, its default serial)."""
    doc = {"state": state, "revision": "00006002", "part": "ECC608A",
           "serial": "0123456789abcdefee",
           "zones": [{"zone": "config", "locked": locked[0]}, {"zone": "data", "locked": locked[1]}],
           "i2c_address": 96, "watchdog": "1.3 s", "clock_divider": "0x00",
           "slots_as_provisioned": slots, "key": None, "name": None}
    if key is not None:
        doc["key"], doc["name"] = key
    return (json.dumps(doc, indent=2, ensure_ascii=False) + "\n").encode()


def changed(chip, change):
    """The chip's state file after change(ChipState)."""
    state = ChipState(chip.state)
    change(state)
    state.save()
    return chip


def status_states(link):
    """status in each state a chip passes through on its way to a unit, and on a chip locked
    with other words; it reads and never writes, locks or generates."""
    blank = link.chip("blank")
    expect_result("info on the blank chip", blank.run("info"), 0)  # makes its state file
    unit = provisioned(link, "configured")
    key = (unit.key, unit.name)
    # A run cut after the config lock.
    configured = changed(unit.chip, lambda s: s.set_config(chip_state.LOCK_VALUE,
                                                           chip_state.UNLOCKED))
    finished = provisioned(link, "provisioned").chip
    # Both locked and no key in the slot: what an older build left when it was cut between its
    # data lock and its key.
    without_key = changed(provisioned(link, "without_key").chip, lambda s: s.forget_key(0))
    foreign = changed(provisioned(link, "foreign").chip, lambda s: s.set_key_config(3, 0x0000))
    # key --generate that drew six keys without a compact form: the last one is in the slot.
    uncompactable = provisioned(link, "uncompactable").chip
    expect_result("key --generate with six bad keys",
                  uncompactable.run("key", "--generate", seed=22, noncompact=12), 1)

    rows = Rows()
    for name, chip, expected in [
            ("blank", blank, status_doc("blank", (False, False), BLANK_SLOTS_AS_PROVISIONED)),
            ("configured", configured, status_doc("configured", (True, False), 16)),
            ("provisioned", finished, status_doc("provisioned", (True, True), 16, key)),
            ("locked-without-key", without_key, status_doc("locked-without-key", (True, True), 16)),
            ("uncompactable-key", uncompactable,
             status_doc("uncompactable-key", (True, True), 16)),
            ("foreign", foreign, status_doc("foreign", (True, True), 15, key))]:
        log = link.path(f"status-{name}.log")
        with rows.row(name):
            with open(chip.state, "rb") as f:
                before = f.read()
            expect_result("status", chip.run("status", log=log), 0, out=expected, err=b"")
            with open(chip.state, "rb") as f:
                expect("chip state after status", f.read() == before, True)
            bus = BusLog(log)
            expect("Write, Lock and key generation commands", (bus.commands("12"),
                   bus.commands("17"), bus.commands("40 04")), (0, 0, 0))
    rows.check()


def not_the_chip(link):
    """A slip of the address, ecc://i2c-1:86 where a board EEPROM answers: every command fails
    naming the address, and the device hears one read after the wake, nothing written."""
    chip = link.chip(stateless=True)
    rows = Rows()
    for command in DEVICE_COMMANDS:
        log = link.path(f"plain-{'-'.join(command)}.log")
        with rows.row(" ".join(command)):
            result = chip.run(*command, query=":86", log=log, plain_device="1:86")
            expect("the address named", NOT_CHIP in result.out + result.err, True)
            at_device = [t.split()[2] for t in BusLog(log).i2c_transfers() if t.split()[3] == "56"]
            expect("transfers at 86", at_device, ["r"])
    rows.check()
    expect_result("info", chip.run("info", query=":86", plain_device="1:86"), 1, out=b"",
                  err=b"Error: " + NOT_CHIP + b"\n\nCaused by:\n    the device there answered "
                  b"the wake with 00 01 02 03, not the chip's 04 11 33 43; it was sent no "
                  b"command\n")


CASES = [
    case("status_states", status_states, cost=20),
    case("not_the_chip", not_the_chip, links=("i2c",), cost=20),
]
