"""Provisioning by unit state: the key is made before the data lock, so that a run cut short is
finished by the next provision; a finished unit names its key and keeps it; commands before the
data lock send nothing that makes or reads a key; key --generate replaces the key."""

import json

from e2e_support import (NONCOMPACT_ERROR, PROVISIONED_CONFIG, BusLog, Failure, Rows, case, expect,
                         expect_kind, expect_result, key_doc, provisioned)

NOT_PROVISIONED = (b"Error: the unit is not provisioned: its data zone is unlocked and the slot "
                   b"keeps no key yet; run provision\n")

# Commands that use the slot's key; before the data lock each is refused without a key command.
KEY_COMMANDS = (["key"], ["key", "--generate"], ["pubkey"], ["sign", "--message", "00"],
                ["csr", "--subject", "CN=a"], ["bench", "-i", "1"])

# GenKey, Sign and ECDH packets, after the count byte.
KEY_PACKETS = "(?:40|41|43)"

# Slot 0's slot configuration word written by provisioning: Write, zone 0, word 5 (bytes 20-23).
SLOT0_WORD_WRITE = "12 00 05 00 97 20 97 20"


def already_provisioned(key, name):
    """The refusal of provision on a finished unit."""
    return ("Error: ecc error ExecError\n\nCaused by:\n"
            "    0: the unit is already provisioned: nothing was written, locked or generated\n"
            f"    1: its key is {key} ({name})\n").encode()


def provision(link):
    unit = provisioned(link)
    chip = unit.chip
    expect_result("key", chip.run("key"), 0, out=unit.out, err=b"")
    expect_result("config", chip.run("config"), 0, out=PROVISIONED_CONFIG, err=b"")
    # A provisioned chip refuses configuration writes: the second run reads the slot's key, stops
    # at its first write (slot 0's slot configuration word, bytes 20-23), makes no key and names
    # the one the unit keeps.
    log = link.path("again.log")
    expect_result("second provision", chip.run("provision", log=log), 1, out=b"",
                  err=already_provisioned(unit.key, unit.name))
    bus = BusLog(log)
    writes = bus.commands(SLOT0_WORD_WRITE)
    expect("second provision: a write of slot 0's word, and other writes",
           (writes >= 1, bus.commands("12") - writes), (True, 0))
    expect("second provision: GenKey private commands", bus.commands("40 04"), 0)
    expect_result("key after the second provision", chip.run("key"), 0, out=unit.out)


def key_generate(link):
    unit = provisioned(link, seed=5)
    chip = unit.chip
    second = chip.run("key", "--generate", seed=6)
    expect_result("key --generate", second, 0)
    if second.out == unit.out:
        raise Failure("key --generate kept the old key")
    expect("key after key --generate", chip.run("key").out, second.out)


def status_of(chip):
    result = chip.run("status")
    expect_result("status", result, 0, err=b"")
    doc = json.loads(result.out)
    return doc["state"], doc["key"]


def finished_by_provision(chip, cut):
    """After a cut run: the unit is configured (no key kept), the next provision finishes it,
    and the key it prints is the one key and status report."""
    expect("zones locked after the cut", chip.locked_zones(), "config")
    expect("status after the cut", status_of(chip), ("configured", None))
    expect_result("key after the cut", chip.run("key"), 1, out=b"", err=NOT_PROVISIONED)
    finish = chip.run("provision", seed=12)
    expect_result("provision after the cut", finish, 0, err=b"")
    key, _ = key_doc(finish.out)
    if cut.out and key_doc(cut.out)[0] == key:
        raise Failure("the cut run printed the key the unit keeps")
    expect_result("key", chip.run("key"), 0, out=finish.out, err=b"")
    expect("status", status_of(chip), ("provisioned", key))


def cut_between_key_and_data_lock(link):
    """A blank chip's run (17 commands) whose chip falls silent after its key: the data lock
    never reaches it."""
    chip = link.chip()
    log = link.path("cut.log")
    cut = chip.run("provision", seed=3, die_after=16, log=log)
    expect_result("cut provision", cut, 1, out=b"", err=(
        b"Error: timeout/retry error\n\nCaused by:\n    the key made was not printed, as the "
        b"data zone lock did not finish; run provision again: it makes a new key while the "
        b"data zone is unlocked, and names the unit's key once it is locked\n"))
    # Counted on I2C only: on a loaded pty a lost reply is sent again and moves the cut.
    if link.name == "i2c":
        expect("keys made before the cut", BusLog(log).commands("40 04"), 1)
    finished_by_provision(chip, cut)


def six_noncompact_keys(link):
    """Six keys in a row that do not compact: the run stops before the data lock."""
    chip = link.chip()
    cut = chip.run("provision", seed=3, noncompact=7)
    expect_result("provision with seven bad keys in store", cut, 1, out=b"",
                  err=NONCOMPACT_ERROR)
    # Chance, not a refusal: the kind tells a station to run the command again.
    expect_kind(link.chip("again").run("--error-format", "json", "provision", seed=3,
                                       noncompact=7), "key-not-compact")
    finished_by_provision(chip, cut)


def provision_provisioned(link):
    """A finished unit keeps its key; provision fails with the chip's refusal of the first
    write and names the key."""
    unit = provisioned(link)
    chip = unit.chip
    log = link.path("again.log")
    again = chip.run("provision", log=log)
    expect_result("second provision", again, 1, out=b"",
                  err=already_provisioned(unit.key, unit.name))
    bus = BusLog(log)
    expect("Lock and GenKey private commands", (bus.commands("17"), bus.commands("40 04")),
           (0, 0))
    # Counted on I2C only: on a loaded pty a lost reply makes the driver send the Write again.
    if link.name == "i2c":
        expect("Write commands", bus.commands("12"), 1)
    doc = expect_kind(chip.run("--error-format", "json", "provision"), "already-provisioned")
    expect("error", doc["error"], "ecc error ExecError")
    expect_result("key after the second provision", chip.run("key"), 0, out=unit.out)


def data_lock_reply_lost(link):
    """The data lock takes effect, its reply is lost and the chip falls silent: the key was
    never printed. The next provision refuses as already-provisioned and names that key."""
    chip = link.chip()
    cut = chip.run("provision", seed=3, lose_reply="lock:2", die_after=17)
    expect_result("provision whose data lock reply is lost", cut, 1, out=b"")
    if link.name == "swi" and chip.locked_zones() == "config":
        # A reply lost on a loaded pty made the driver send a command again, and the chip fell
        # silent before the data lock: an ordinary cut.
        finished_by_provision(chip, cut)
        return
    expect("zones locked", chip.locked_zones(), "both")
    again = chip.run("--error-format", "json", "provision")
    doc = expect_kind(again, "already-provisioned")
    kept = chip.run("key")
    expect_result("key", kept, 0, err=b"")
    key, name = key_doc(kept.out)
    expect("error and causes", (doc["error"], doc["causes"]), (
        "ecc error ExecError",
        ["the unit is already provisioned: nothing was written, locked or generated",
         f"its key is {key} ({name})"]))
    expect("status", status_of(chip), ("provisioned", key))


def commands_on_configured_unit(link):
    """A unit whose data zone is unlocked keeps no key yet: every key command is refused,
    test reports its failure, and the chip hears no GenKey, Sign or ECDH."""
    chip = link.chip()
    expect_result("provision cut after its key", chip.run("provision", seed=3, die_after=16), 1)
    expect("zones locked", chip.locked_zones(), "config")
    rows = Rows()
    for command in KEY_COMMANDS:
        log = link.path(f"{'-'.join(command)}.log")
        with rows.row(" ".join(command)):
            expect_result(" ".join(command), chip.run(*command, log=log), 1, out=b"",
                          err=NOT_PROVISIONED)
            expect("key commands", BusLog(log).commands(KEY_PACKETS), 0)
    with rows.row("test"):
        log = link.path("test.log")
        tested = chip.run("test", log=log)
        expect_result("test", tested, 0, err=b"")
        report = json.loads(tested.out)
        expect("result", report["result"], "fail")
        expect("sign test", report["tests"]["sign(0)"]["result"], "fail")
        if b"the unit is not provisioned" not in tested.out:
            raise Failure(f"the report does not say why: {tested.out!r}")
        expect("key commands", BusLog(log).commands(KEY_PACKETS), 0)
    with rows.row("kind"):
        expect_kind(chip.run("--error-format", "json", "pubkey"), "not-provisioned")
    rows.check()
    expect("zones locked at the end", chip.locked_zones(), "config")


CASES = [
    case("provision", provision),
    case("key_generate", key_generate),
    case("cut_between_key_and_data_lock", cut_between_key_and_data_lock),
    case("six_noncompact_keys", six_noncompact_keys),
    case("provision_provisioned", provision_provisioned),
    case("data_lock_reply_lost", data_lock_reply_lost),
    case("commands_on_configured_unit", commands_on_configured_unit),
]
