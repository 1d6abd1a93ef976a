"""Provisioning against a chip that misbehaves: a refused or unanswered Lock, a write that is not
stored, keys that do not compact, a configuration locked with words that are not ours. Each run
says what happened and leaves a unit that the next run finishes or that stays untouched."""

import json

from chip_state import ChipState
from e2e_support import (NONCOMPACT_ERROR, PROVISIONED_CONFIG, BusLog, Rows, case, expect,
                         expect_kind, expect_result, provisioned, verified_zone, zone_crc)

# A configuration Lock refused although the words were read back and verified: the run says why,
# sends nothing after the Lock, and locks nothing. (chip options, the word the fault changes)
REFUSED_CONFIG_LOCKS = {
    "every lock refused": ({"status": {"lock": "0x0F"}}, None),
    "word 5 changed after the check": ({"change_word_before_lock": 5}, 5),
}

# A Lock that took effect but whose reply is lost or damaged: provisioning still ends with both
# zones locked and the printed key on the chip.
LOST_LOCK_REPLIES = ({"lose_reply": "lock:1"}, {"lose_reply": "lock:2"},
                     {"corrupt_reply": "lock:1"}, {"corrupt_reply": "lock:2"})


def fault_lock_refused(link):
    rows = Rows()
    for label, (faults, changed_word) in REFUSED_CONFIG_LOCKS.items():
        chip = link.chip(label.replace(" ", "-"))
        log = link.path(f"{label.replace(' ', '-')}.log")
        with rows.row(label):
            result = chip.run("provision", log=log, **faults)
            crc = zone_crc(verified_zone(chip, changed_word))
            expect_result("provision", result, 1, out=b"", err=(
                "Error: the chip refused to lock the configuration zone: it no longer holds the "
                f"configuration read back and verified (CRC 0x{crc:04x}); the configuration zone "
                "was not locked\n\nCaused by:\n    ecc error ExecError\n").encode())
            expect_kind(chip.run("--error-format", "json", "provision", **faults), "verify-failed")
            # Counted on I2C only (see fault_noncompact): a lost reply would add a retry and the
            # lock-state read.
            if link.name == "i2c":
                expect("the last command: the CRC Lock", BusLog(log).packets()[-1][:14],
                       f"07 17 00 {crc & 0xFF:02x} {crc >> 8:02x}")
            expect("zones locked", chip.locked_zones(), "none")
            if changed_word is not None:
                # Nothing is lost: the next run writes the changed word again and locks.
                expect_result("provision again", chip.run("provision", seed=3), 0, err=b"")
                expect("config", chip.run("config").out, PROVISIONED_CONFIG)
            else:
                # The words are written and stay.
                expect("config", chip.run("config").out,
                       PROVISIONED_CONFIG.replace(b'"locked": true', b'"locked": false'))
    rows.check()


def fault_noncompact(link):
    """Six non-compactable keys in a row exhaust the key generation."""
    chip = provisioned(link, seed=21).chip
    log = link.path("bus.log")
    # The chip has more bad keys in store than the driver draws: a pty served by another process
    # can lose a reply on a loaded machine, and the driver's retry of GenKey then draws one key
    # more, which must not be the good one.
    expect_result("key --generate", chip.run("key", "--generate", seed=22, noncompact=12, log=log),
                  1, out=b"", err=NONCOMPACT_ERROR)
    # Exactly six generations. Counted on I2C only, where every transfer is answered as it is
    # made.
    if link.name == "i2c":
        expect("keys generated", BusLog(log).count(r"\[03 07 40 04 "), 6)
    # Five bad keys, then an ordinary draw (the seed makes it compactable): the sixth succeeds.
    expect_result("key --generate after five bad keys",
                  chip.run("key", "--generate", seed=25, noncompact=5), 0, err=b"")


# What the commands that use the key say of a slot holding a key without a compact form.
UNCOMPACTABLE_ERROR = (b"Error: decode error\n\nCaused by:\n    0: not a compact key\n"
                       b"    1: slot 0 holds a P-256 key without a compact form, which no key "
                       b"string can name, as a key generation that stopped after six such draws "
                       b"or was cut between two leaves it; key --generate or provision replaces "
                       b"it\n")


def key_without_compact_form(link):
    """key --generate that ends with six keys that do not compact leaves the last one in the
    slot, and the old key is gone: status names the state, the commands that use the key say to
    make a new one, and provision makes it, as key --generate would, and prints it."""
    chip = provisioned(link, seed=21).chip
    expect_result("key --generate", chip.run("key", "--generate", seed=22, noncompact=12), 1,
                  out=b"", err=NONCOMPACT_ERROR)
    status = json.loads(chip.run("status").out)
    expect("state and key", (status["state"], status["key"]), ("uncompactable-key", None))
    rows = Rows()
    for args in (["key"], ["pubkey"], ["sign", "--message", "00"], ["csr", "--subject", "CN=a"]):
        with rows.row(" ".join(args)):
            expect_result(args[0], chip.run(*args), 1, out=b"", err=UNCOMPACTABLE_ERROR)
            expect_kind(chip.run("--error-format", "json", *args), "uncompactable-key")
    rows.check()
    log = link.path("provision.log")
    result = chip.run("provision", seed=3, log=log)
    expect_result("provision", result, 0, err=b"")
    # The data zone was locked already: a key is made, nothing is written or locked.
    expect("Write and Lock commands", BusLog(log).commands("(?:12|17)"), 0)
    expect("key after provision", chip.run("key").out, result.out)
    expect("state after provision", json.loads(chip.run("status").out)["state"], "provisioned")


def lost_lock_reply(link):
    rows = Rows()
    for fault in LOST_LOCK_REPLIES:
        (option, value), = fault.items()
        with rows.row(f"{option}={value}"):
            unit = provisioned(link, f"chip-{option}-{value.replace(':', '-')}", seed=71, **fault)
            expect("config", unit.chip.run("config").out, PROVISIONED_CONFIG)
            expect("key", unit.chip.run("key").out, unit.out)
    rows.check()


def unstored_write(link):
    """A write acknowledged but not stored is found before any lock."""
    chip = link.chip()
    log = link.path("bus.log")
    # The third configuration write is the word of slots 4 and 5's slot configuration words.
    expect_result("provision", chip.run("provision", unstored_write=3, log=log), 1, out=b"",
                  err=b"Error: configuration check failed: slot 4 slot configuration word is "
                      b"0x8520, not 0x9720 after writing; the configuration zone was not locked\n")
    expect("Lock commands sent", BusLog(log).commands("17"), 0)
    # A blank chip of its own: a second run writes only the words still missing.
    expect_kind(link.chip("json").run("--error-format", "json", "provision", unstored_write=3),
                "verify-failed")
    # Nothing is lost: the next run writes the words again and provisions the chip (seed 3 makes
    # the first key compactable: without a seed one chip in 64 exhausts the six attempts).
    expect_result("provision again", chip.run("provision", seed=3), 0, err=b"")
    expect("config", chip.run("config").out, PROVISIONED_CONFIG)


def locked_other_words(link):
    """Configuration locked with words that are not ours: hands off."""
    chip = link.chip()
    # A run that dies right after its configuration lock (Info, 4 block reads, 3 word and 2 block
    # writes, 4 block reads, the Lock) leaves a chip to finish; change one word under the lock.
    expect_result("provision cut after the configuration lock",
                  chip.run("provision", die_after=15), 1)
    expect("zones locked after the cut", chip.locked_zones(), "config")
    state = ChipState(chip.state)
    state.set_key_config(9, 0x3C00)
    state.save()
    log = link.path("bus.log")
    expect_result("provision", chip.run("provision", log=log), 1, out=b"",
                  err=b"Error: the configuration zone is locked with other configuration words "
                      b"(slot 9 key configuration word is 0x3c00, not 0x3300); nothing was "
                      b"written, locked or generated\n")
    expect("Write, Lock or GenKey commands sent", BusLog(log).commands("(?:12|17|40)"), 0)
    expect_kind(chip.run("--error-format", "json", "provision"), "locked-foreign")


CASES = [
    case("fault_lock_refused", fault_lock_refused),
    case("fault_noncompact", fault_noncompact),
    case("key_without_compact_form", key_without_compact_form),
    case("lost_lock_reply", lost_lock_reply),
    case("unstored_write", unstored_write),
    case("locked_other_words", locked_other_words),
]
