#!/usr/bin/env python3
"""End-to-end cases: the real tarnwick executable against the simulated chip (tarnwick-sim), over
the single-wire link (a pseudo-terminal) and over I2C (an emulated i2c-dev adapter).

Usage:
    run_e2e.py [LINK_CASE ...]   run the named cases, e.g. swi_info i2c_provision (default: all
                                 but the die-after matrix)
    run_e2e.py --list            the case names, one a line
    run_e2e.py --ctest           the case names with their CTest timeout, cost and labels

Environment:
    TARNWICK_BIN     the tarnwick executable under test (CTest passes the build's own)
    TARNWICK_RUNNER  optional wrapper, e.g. "qemu-aarch64-static" (empty by default)
    TARNWICK_SIM     the tarnwick-sim executable (CTest passes the build's own)
    E2E_PROBE        the driver probe (e2e_ecc_probe); its cases are skipped when unset
    E2E_LINKS        links to run, default "swi i2c"; with a runner "swi" only, since an emulator
                     does not pass i2c-dev ioctls through
    E2E_DIE_MATRIX   1: a run without LINK_CASE includes the die-after matrix (minutes per link)
    E2E_SERVE_ROUNDS rounds of the serve_bench_info case (default 6)
Exit status 0 when no case failed (skipped cases do not fail); the last line is
"N passed, N failed". A single requested case that is skipped exits with 77.

A case is a function of the Link fixture (simulator.py); the table CASES at the end names it,
its links and its CTest properties. Newer cases live in tests/e2e/cases/<area>.py, one file an
area, each with a function cases(e2e) that returns its table (e2e is this module).
"""

import collections
import functools
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(HERE, "..", "common"))

import bench_figures  # noqa: E402
import pki_checks  # noqa: E402
import verify_signatures  # noqa: E402
import chip_state  # noqa: E402
from chip_state import ChipState  # noqa: E402
from harness import (RUNNER, TRACE_PREFIX, Failure, Rows, Skip, error_doc, expect, expect_result,  # noqa: E402
                     has_line, invalid_device, key_doc, newest_built, run_cases, text_report,
                     trace_lines)
from simulator import LINKS, BusLog, Link, Programs, bus_untouched  # noqa: E402

INFO_DOC = b'{\n  "info": "00006002",\n  "serial": "0123456789abcdefee"\n}\n'

PROVISIONED_CONFIG = b"""{
  "key_config": {
    "auth_key": 0,
    "intrusion_disable": false,
    "x509_index": 0,
    "private": true,
    "pub_info": true,
    "key_type": "ecc",
    "lockable": true,
    "req_random": false,
    "req_auth": false
  },
  "slot_config": {
    "secret": true,
    "encrypt_read": false,
    "limited_use": false,
    "no_mac": true,
    "read_key": {
      "external_signatures": true,
      "internal_signatures": true,
      "ecdh_operation": true,
      "ecdh_write_slot": false
    },
    "write_config": 2,
    "write_key": 0
  },
  "zones": [
    {
      "zone": "config",
      "locked": true
    },
    {
      "zone": "data",
      "locked": true
    }
  ]
}
"""

NO_BENCH = b'{\n  "avg_ms": null,\n  "iterations": 0,\n  "rate": null\n}\n'

# Slot 0's slot configuration word written by provisioning: Write, zone 0, word 5 (bytes 20-23).
SLOT0_WORD_WRITE = "12 00 05 00 97 20 97 20"


def key_of(out):
    """The "key" of a key document, or None when the output is not one."""
    try:
        return json.loads(out)["key"]
    except (ValueError, KeyError, TypeError):
        return None


def verify(key, out):
    try:
        return verify_signatures.verify(key, out.decode())
    except verify_signatures.Mismatch as e:
        raise Failure(str(e)) from None


# --- one run on a fresh chip --------------------------------------------------------------------

# case: (a state file?, chip options, tarnwick arguments, exit status, stdout, stderr)
ONE_RUN = {
    "info": (True, {}, ["info"], 0, INFO_DOC, b""),
    # The chip is still busy at the first read: the second read or a retry gets the reply.
    "slow_info": (False, {"slow": True}, ["info"], 0, INFO_DOC, b""),
    "fault_silent": (False, {"silent": True}, ["info"], 1, b"", b"Error: timeout/retry error\n"),
}


def one_run(link, name):
    stateful, faults, args, status, out, err = ONE_RUN[name]
    result = link.chip(stateless=not stateful).run(*args, **faults)
    expect_result(" ".join(args), result, status, out=out, err=err)


# --- provisioning and keys ----------------------------------------------------------------------

def provision(link):
    chip = link.chip()
    first = chip.run("provision", seed=11)
    expect_result("provision", first, 0, err=b"")
    key_doc(first.out)
    expect_result("key", chip.run("key"), 0, out=first.out, err=b"")
    expect_result("config", chip.run("config"), 0, out=PROVISIONED_CONFIG, err=b"")
    # A provisioned chip refuses configuration writes: the second run reads the slot's key, stops
    # at its first write (slot 0's slot configuration word, bytes 20-23), makes no key and names
    # the one the unit keeps.
    log = link.path("again.log")
    key, name = key_doc(first.out)
    expect_result("second provision", chip.run("provision", log=log), 1, out=b"", err=(
        "Error: ecc error ExecError\n\nCaused by:\n"
        "    0: the unit is already provisioned: nothing was written, locked or generated\n"
        f"    1: its key is {key} ({name})\n").encode())
    bus = BusLog(log)
    writes = bus.commands(SLOT0_WORD_WRITE)
    expect("second provision: a write of slot 0's word, and other writes",
           (writes >= 1, bus.commands("12") - writes), (True, 0))
    expect("second provision: GenKey private commands", bus.commands("40 04"), 0)
    expect_result("key after the second provision", chip.run("key"), 0, out=first.out)


# A blank chip's provisioning as the chip sees it, each command's count, opcode, param1 and param2:
# Info, which names the part; the zone read once; only what differs written (three words of block
# 0, blocks 1 and 3 whole); read back; the configuration zone locked with the CRC of what was read
# back ({crc}); one key, its public key taken from GenKey's own reply (seed 3: compactable at
# once); the data zone locked last, so that a locked data zone always holds a key.
BLANK_CHIP_TRAFFIC = (
    ["07 30 00 00 00"]
    + ["07 02 80 00 00", "07 02 80 08 00", "07 02 80 10 00", "07 02 80 18 00"]
    + ["0b 12 00 05 00", "0b 12 00 06 00", "0b 12 00 07 00", "27 12 80 08 00", "27 12 80 18 00"]
    + ["07 02 80 00 00", "07 02 80 08 00", "07 02 80 10 00", "07 02 80 18 00"]
    + ["07 17 00 {crc}", "07 40 04 00 00", "07 17 81 00 00"])


def provision_traffic(link):
    chip = link.chip()
    log = link.path("bus.log")
    expect_result("provision", chip.run("provision", seed=3, log=log), 0, err=b"")
    crc = zone_crc(verified_zone(chip))
    want = [h.format(crc=f"{crc & 0xFF:02x} {crc >> 8:02x}") for h in BLANK_CHIP_TRAFFIC]
    sent = [p[:14] for p in BusLog(log).packets()]
    if link.name == "swi":  # a command sent again after a reply lost on a loaded machine
        sent = [c for i, c in enumerate(sent) if i == 0 or sent[i - 1] != c]
    expect("commands of a blank chip's provisioning", sent, want)
    expect("config", chip.run("config").out, PROVISIONED_CONFIG)


def key_generate(link):
    chip = link.chip()
    first = chip.run("provision", seed=5)
    expect_result("provision", first, 0)
    second = chip.run("key", "--generate", seed=6)
    expect_result("key --generate", second, 0)
    if second.out == first.out:
        raise Failure("key --generate kept the old key")
    expect("key after key --generate", chip.run("key").out, second.out)


def slot16(link):
    """Slot 16 names no configuration word, but info does not look at the slot."""
    chip = link.chip()
    expect_result("provision", chip.run("provision", seed=11), 0)
    expect_result("config", chip.run("config", query="?slot=16"), 1, out=b"",
                  err=b"Error: invalid ecc address\n")
    expect_result("info", chip.run("info", query="?slot=16"), 0, out=INFO_DOC, err=b"")


# A slot above 15 names no key on the chip. Every command that uses the slot refuses it before
# anything reaches the chip: on a blank chip, provisioning would otherwise write and lock the
# configuration for good before GenKey refused the slot. Info names no slot and still works.
SLOT_REFUSED_COMMANDS = (["provision"], ["key"], ["key", "--generate"], ["bench", "-i", "1"],
                         ["test"], ["config"], ["pubkey"], ["sign", "--message", "00"],
                         ["csr", "--subject", "CN=a"], ["test", "--count", "1"])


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


# --- the sign test and the bench ----------------------------------------------------------------

SIGN_TEST_REPORT = b"""{
  "result": "fail",
  "tests": {
    "sign(0)": {
      "error": "signature error\\n\\nCaused by:\\n    0: signature error: timeout/retry error\\n    1: timeout/retry error",
      "result": "fail"
    }
  }
}
"""


def sign_test(link):
    """The sign test runs until the chip dies, then reports that failure."""
    chip = link.chip()
    provisioned = chip.run("provision", seed=31)
    expect_result("provision", provisioned, 0)
    key = key_doc(provisioned.out)[0]
    tested = chip.run("test", die_after=25)
    expect_result("test", tested, 0, err=b"")
    # The report closes the output; every line before it is a signature over 01 02 n.
    at = tested.out.find(b"\n{\n")
    expect("report", tested.out[at + 1:] if at >= 0 else tested.out, SIGN_TEST_REPORT)
    verify(key, tested.out)


BENCH_DOC = rb'\{\n  "avg_ms": ([0-9]+(?:\.[0-9]+)?),\n  "iterations": %d,\n  "rate": ([0-9]+(?:\.[0-9]+)?)\n\}\n'


def bench(link):
    chip = link.chip()
    expect_result("provision", chip.run("provision", seed=41), 0)
    log = link.path("bench.log")
    result = chip.run("bench", "-i", "5", log=log)
    expect_result("bench -i 5", result, 0, err=b"")
    expect("Sign commands of bench -i 5", BusLog(log).commands("41"), 5)
    m = re.fullmatch(BENCH_DOC % 5, result.out)
    if not m:
        raise Failure(f"bench printed {result.out!r}")
    # Each signature is the chip's Random, Nonce and Sign, nothing else; it takes at least their
    # busy times in the simulator (3 + 2 + 15 ms). Both figures must come from one measured total,
    # within what their rounding allows (bench_figures.py).
    expect("bench -i 5 sent", sent_commands(link, log), READ_KEY + SIGNATURE * 5)
    if not bench_figures.agree(5, float(m.group(1)), float(m.group(2)), 20):
        raise Failure(f"bench figures do not agree: {result.out!r}")
    expect_result("bench -i 0", chip.run("bench", "-i", "0"), 0, out=NO_BENCH, err=b"")


# The chip maker's longest times at the default clock for GenKey and Sign: every key and every
# signature is fetched after many polls.
SLOW_GENKEY_SIGN = {"time": {"genkey": "115ms", "sign": "115ms"}}


def slow_genkey_sign(link):
    chip = link.chip()
    expect_result("provision", chip.run("provision", seed=51, **SLOW_GENKEY_SIGN), 0, err=b"")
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
    chip = link.chip()
    first = chip.run("provision", seed=61)
    expect_result("provision", first, 0)
    log = link.path("bus.log")
    generated = chip.run("key", "--generate", seed=62, time={"genkey": "653ms"}, log=log)
    expect_result("key --generate", generated, 0, err=b"")
    if generated.out == first.out:
        raise Failure("key --generate kept the old key")
    # One GenKey, waited for rather than repeated. Counted on I2C only, where every transfer is
    # answered as it is made (see fault_noncompact).
    if link.name == "i2c":
        expect("GenKey commands for one key", BusLog(log).commands("40 04"), 1)


# The chip maker's longest times: --slow for every command at the default clock, and GenKey, Sign
# and ECDH at the slowest clock setting.
MAX_TIMES = {"slow": True, "time": {"genkey": "653ms", "sign": "665ms", "ecdh": "531ms"}}
MAX_TIME_COMMANDS = (["provision"], ["info"], ["key"], ["config"], ["pubkey"],
                     ["sign", "--message", "00"], ["csr", "--subject", "CN=a"],
                     ["test", "--count", "1"], ["bench", "-i", "1"], ["key", "--generate"])


def max_time_chip(link):
    """A chip that answers every command only at its longest time: every command still works."""
    chip = link.chip()
    rows = Rows()
    for command in MAX_TIME_COMMANDS:
        with rows.row(" ".join(command)):
            expect_result(" ".join(command), chip.run(*command, seed=3, **MAX_TIMES), 0, err=b"")
    rows.check()


# --- proving the key and handing it to a PKI: pubkey, sign, verify, csr, test --count ------------

# What the commands send the chip, as "opcode.param1": 40.00 GenKey of the slot's public key,
# 1b.00 Random, 16.43 Nonce into the message digest buffer, 41.a0 Sign of that buffer.
# The lock bytes (is the unit provisioned?), then the slot's public key.
READ_KEY = ["02.00", "40.00"]
SIGNATURE = ["1b.00", "16.43", "41.a0"]

TEST_COUNT_PASS_REPORT = b"""{
  "result": "pass",
  "tests": {
    "sign(0)": {
      "checks": "ok",
      "result": "pass"
    }
  }
}
"""


def sent_commands(link, log):
    """The command packets of a bus log as "opcode.param1", in order. On the single-wire link,
    where a reply lost on a loaded machine makes the driver send a command again, a command sent
    twice in a row counts once."""
    sent = [".".join(packet.split()[1:3]) for packet in BusLog(log).packets()]
    if link.name == "swi":
        sent = [c for i, c in enumerate(sent) if i == 0 or sent[i - 1] != c]
    return sent


def document(what, result):
    expect_result(what, result, 0, err=b"")
    return json.loads(result.out)


def station_loop(link):
    """The station loop: provision a unit, take its PEM, have it sign a challenge, check that on
    the station, and get a certification request that the PKI accepts."""
    chip = link.chip()
    provisioned = chip.run("provision", seed=91)
    expect_result("provision", provisioned, 0)
    key = key_doc(provisioned.out)[0]

    log = link.path("pubkey.log")
    pubkey = document("pubkey", chip.run("pubkey", log=log))
    expect("pubkey: key string", pubkey["key"], key)
    pki_checks.check_pubkey(pubkey)
    expect("pubkey sent", sent_commands(link, log), READ_KEY)

    challenge = os.urandom(32)
    log = link.path("sign.log")
    signed = document("sign", chip.run("sign", "--message", challenge.hex(), log=log))
    expect("sign: key string", signed["key"], key)
    signature = bytes.fromhex(signed["signature"])
    expect("openssl accepts the signature",
           pki_checks.openssl_verifies(pubkey["pem"], challenge, signature), True)
    # The host hashes the challenge; the Nonce carries the digest, the chip signs it.
    expect("sign sent", sent_commands(link, log), READ_KEY + SIGNATURE)

    # The station: no device at all, and the simulated bus stays untouched.
    log = link.path("verify.log")
    verified = chip.run("verify", "--key", key, "--signature", signature.hex(), "--message",
                        challenge.hex(), log=log)
    expect_result("verify", verified, 0, err=b"",
                  out=f'{{\n  "key": "{key}",\n  "valid": true\n}}\n'.encode())
    bus_untouched(log)

    # Another unit's key, a changed challenge, a changed signature: refused by verify and openssl.
    other = document("other unit's pubkey", _provisioned(link.chip("other"), 92).run("pubkey"))
    flip_last = lambda data: data[:-1] + bytes([data[-1] ^ 1])  # noqa: E731
    rows = Rows()
    for label, (key_string, pem, sig, message) in {
            "another unit's key": (other["key"], other["pem"], signature, challenge),
            "changed challenge": (key, pubkey["pem"], signature, flip_last(challenge)),
            "changed signature": (key, pubkey["pem"], flip_last(signature), challenge)}.items():
        with rows.row(label):
            expect_result("verify", link.tarnwick("verify", "--key", key_string, "--signature",
                                                  sig.hex(), "--message", message.hex()),
                          1, out=b"", err=b"Error: signature does not verify\n")
            expect("openssl accepts it", pki_checks.openssl_verifies(pem, message, sig), False)
    rows.check()

    subject = "CN=gw-0042,O=Example\\, Ltd,C=DE"
    log = link.path("csr.log")
    request = document("csr", chip.run("csr", "--subject", subject, log=log))
    expect("csr: key string", request["key"], key)
    pki_checks.check_csr(request["csr"], pubkey["pem"], subject)
    # The chip signs the digest of the request information, as for sign.
    expect("csr sent", sent_commands(link, log), READ_KEY + SIGNATURE)


def _provisioned(chip, seed):
    expect_result("provision", chip.run("provision", seed=seed), 0)
    return chip


def test_count(link):
    """test --count N: a sign test that ends with a verdict."""
    chip = link.chip()
    provisioned = chip.run("provision", seed=93)
    expect_result("provision", provisioned, 0)
    key = key_doc(provisioned.out)[0]
    log = link.path("test.log")
    tested = chip.run("test", "--count", "3", log=log)
    expect_result("test --count 3", tested, 0, err=b"")
    expect("report", tested.out[tested.out.find(b"\n{\n") + 1:], TEST_COUNT_PASS_REPORT)
    expect("signature lines, each verified", verify(key, tested.out), 3)
    expect("test --count 3 sent", sent_commands(link, log), READ_KEY + SIGNATURE * 3)
    # The chip answers the lock read, the key read and one signature, then falls silent: the
    # second signature fails the test.
    died = chip.run("test", "--count", "3", die_after=5)
    expect_result("test --count 3 on a chip that dies", died, 0, err=b"")
    expect("report", died.out[died.out.find(b"\n{\n") + 1:], SIGN_TEST_REPORT)
    expect("signature lines, each verified", verify(key, died.out), 1)


# --- faults ---------------------------------------------------------------------------------------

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


def zone_crc(zone):
    """The chip's CRC (the packet CRC: polynomial 0x8005, bits taken lowest first, starting at 0)
    over a configuration zone."""
    crc = 0
    for byte in zone:
        for bit in range(8):
            crc = ((crc << 1) & 0xFFFF) ^ (0x8005 if ((byte >> bit) & 1) != (crc >> 15) else 0)
    return crc


def verified_zone(chip, changed_word=None):
    """The configuration zone as provisioning read it back before its lock: as the chip holds it,
    the locks open, and a word that a fault changed afterwards (its first byte) as it was."""
    zone = bytearray(ChipState(chip.state).config_zone())
    zone[86] = zone[87] = 0x55
    if changed_word is not None:
        zone[4 * changed_word] ^= 0xFF
    return bytes(zone)


# A configuration Lock refused although the words were read back and verified: the run says why,
# sends nothing after the Lock, and locks nothing. (chip options, the word the fault changes)
REFUSED_CONFIG_LOCKS = {
    "every lock refused": ({"status": {"lock": "0x0F"}}, None),
    "word 5 changed after the check": ({"change_word_before_lock": 5}, 5),
}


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
    chip = link.chip()
    expect_result("provision", chip.run("provision", seed=21), 0)
    log = link.path("bus.log")
    # The chip has more bad keys in store than the driver draws: a pty served by another process
    # can lose a reply on a loaded machine, and the driver's retry of GenKey then draws one key
    # more, which must not be the good one.
    expect_result("key --generate", chip.run("key", "--generate", seed=22, noncompact=12, log=log),
                  1, out=b"", err=b"Error: decode error\n\nCaused by:\n    not a compact key\n")
    # Exactly six generations. Counted on I2C only, where every transfer is answered as it is
    # made.
    if link.name == "i2c":
        expect("keys generated", BusLog(log).count(r"\[03 07 40 04 "), 6)
    # Five bad keys, then an ordinary draw (the seed makes it compactable): the sixth succeeds.
    expect_result("key --generate after five bad keys",
                  chip.run("key", "--generate", seed=25, noncompact=5), 0, err=b"")


# A Lock that took effect but whose reply is lost or damaged: provisioning still ends with both
# zones locked and the printed key on the chip.
LOST_LOCK_REPLIES = ({"lose_reply": "lock:1"}, {"lose_reply": "lock:2"},
                     {"corrupt_reply": "lock:1"}, {"corrupt_reply": "lock:2"})


def lost_lock_reply(link):
    rows = Rows()
    for fault in LOST_LOCK_REPLIES:
        (option, value), = fault.items()
        chip = link.chip(f"chip-{option}-{value.replace(':', '-')}")
        with rows.row(f"{option}={value}"):
            provisioned = chip.run("provision", seed=71, **fault)
            expect_result("provision", provisioned, 0, err=b"")
            expect("config", chip.run("config").out, PROVISIONED_CONFIG)
            expect("key", chip.run("key").out, provisioned.out)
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


# --- error kinds --------------------------------------------------------------------------------

def expect_kind(result, kind):
    """A failed run with --error-format json: its one JSON line names `kind`."""
    expect("status and stdout", (result.status, result.out), (1, b""))
    doc = error_doc(result.err)
    expect("stderr lines", result.err.count(b"\n"), 1)
    expect("kind and retry", (doc["kind"], doc["retry"]),
           (kind, kind in ("device-busy", "no-answer", "bus-error", "key-not-compact")))
    return doc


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
    chip = link.chip()
    with rows.row("signature refused"):
        expect_result("provision", chip.run("provision", seed=5), 0)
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


# --- the process around the chip ------------------------------------------------------------------

# A wrapper that starts its arguments with standard output closed.
CLOSED_STDOUT = [sys.executable, "-c",
                 "import os, sys; os.close(1); os.execvp(sys.argv[1], sys.argv[1:])"]


def closed_stdout(link):
    """The chip link must not take the closed descriptor 1 and get the JSON."""
    chip = link.chip()
    provisioned = chip.run("provision", seed=7)
    expect_result("provision", provisioned, 0)
    key, name = key_doc(provisioned.out)
    # The key pair the document would have shown is named in the error.
    for command, causes in [("key", f'\n\nCaused by:\n    the key pair was not printed: key '
                                    f'"{key}", name "{name}"'.encode()), ("info", b"")]:
        expect_result(f"{command} with stdout closed", chip.run(command, wrap=CLOSED_STDOUT), 1,
                      err=b"Error: Bad file descriptor" + causes + b"\n")
    expect_result("info", chip.run("info"), 0, out=INFO_DOC, err=b"")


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


PROCESSES = os.path.join(HERE, "processes.py")


def concurrent_key_info(link):
    """Key and info, 30 rounds, while bench signs on the same chip."""
    chip = link.chip()
    provisioned = chip.run("provision", seed=51)
    expect_result("provision", provisioned, 0)
    runs = link.path("runs")
    os.mkdir(runs)
    # Bench runs again and again until the rounds are over, so every round meets a signing bench.
    result = chip.run_command([sys.executable, PROCESSES, "beside-bench", runs, "30", "--",
                               *RUNNER, link.programs.tarnwick])
    expect_result("the rounds", result, 0)

    def read(name):
        with open(os.path.join(runs, name), "rb") as f:
            return f.read()

    if os.path.exists(os.path.join(runs, "failures")):
        raise Failure(read("failures").decode())
    rows = Rows()
    for name in sorted(n for n in os.listdir(runs) if n.startswith("bench.")):
        # Every bench must succeed: a Sign refused because another process's commands came in
        # between would show here, and so would a late answer that the driver failed to wait for.
        with rows.row(name):
            expect("bench output", read(name)[:1], b"{")
    for i in range(1, 31):
        with rows.row(f"round {i}"):
            expect("key", read(f"key.{i}"), provisioned.out)
            expect("info", read(f"info.{i}"), INFO_DOC)
    rows.check()
    expect("a bench ran", int(read("benches")) >= 1, True)


def concurrent_generate(link):
    """Two key --generate at once: the chip keeps the key last printed."""
    chip = link.chip()
    expect_result("provision", chip.run("provision", seed=61), 0)
    result = chip.run_command([sys.executable, PROCESSES, "two-generates", link.work, "--",
                               *RUNNER, link.programs.tarnwick], seed=67)
    expect_result("two key --generate, then key", result, 0)
    printed = []
    for name in ("a", "b"):
        with open(link.path(name), "rb") as f:
            printed.append(f.read())
    a, b, now = key_of(printed[0]), key_of(printed[1]), key_of(result.out)
    # Seed 67 makes the chip's first two keys compactable, whichever run draws which: without a
    # seed, one run in 64 exhausts its six attempts on keys that cannot be printed compactly.
    # Each run generated and read back its own key without the other in between, so the two
    # printed keys differ and the chip holds the one whose run came second.
    if not a or a == b:
        raise Failure(f"the runs printed {printed[0]!r} {printed[1]!r}")
    if now not in (a, b):
        raise Failure(f"the chip holds [{now}], printed [{a}] [{b}]")


def serve_bench_info(link):
    """The chip served by "tarnwick-sim serve", as an operator runs it: a pseudo-terminal with
    nothing between the chip and the processes that take turns on it. A bench signs while info
    runs again and again; every process leaves the chip with the sleep flag, so each one's wake
    byte must reach the chip, although the pty may still hold it when the host clears its queues."""
    chip = link.chip()
    expect_result("provision", chip.run("provision", seed=91), 0)
    rounds = int(os.environ.get("E2E_SERVE_ROUNDS", "6"))
    rows = Rows()
    bench_out = link.path("bench")
    with rows.row("serve"), chip.serve() as url:
        for round_ in range(1, rounds + 1):
            with open(bench_out, "wb") as out:
                signing = subprocess.Popen(
                    RUNNER + [link.programs.tarnwick, "--device", url, "bench", "-i", "20"],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            for i in range(1, 13):
                with rows.row(f"round {round_} info {i}"):
                    expect_result("info", link.tarnwick("--device", url, "info"), 0,
                                  out=INFO_DOC, err=b"")
            status = signing.wait()
            with open(bench_out, "rb") as f:
                printed = f.read()
            with rows.row(f"round {round_} bench"):
                expect(f"bench status ({printed!r})", status, 0)
                expect(f"bench output ({printed!r})", printed[:1], b"{")
    rows.check()


# The driver probe (e2e_ecc_probe) on the chip, healthy and with each fault it knows.
PROBES = [("healthy", {}), ("silent", {"silent": True}), ("crc10", {"corrupt_crc": 10}),
          ("lockfail", {"status": {"lock": "0x0F"}})]


def probe(link):
    if not link.programs.probe:
        raise Skip("E2E_PROBE is not set")
    node = "{tty}" if link.name == "swi" else "/dev/i2c-1"
    rows = Rows()
    for mode, faults in PROBES:
        result = link.chip(stateless=True).run_command([link.programs.probe, node, mode], **faults)
        with rows.row(f"probe {mode}"):
            if result.status != 0:
                lines = (result.out + result.err).decode(errors="replace").split("\n")
                raise Failure(";".join(line for line in lines if not line.startswith("ok")))
    rows.check()


# --- the trace (--verbose) ------------------------------------------------------------------------

def trace_packets(err):
    """The command packets as the trace says they went out (one "attempt" line per sending)."""
    return [m.group(1).decode() for m in (
        re.match(rb"[0-9.]+ ms ecc [A-Za-z]+ attempt [0-9]+/[0-9]+: \[([0-9a-f ]+)\]", line)
        for line in err.split(b"\n")) if m]


# In the order they happen: the key is made before the data lock.
PROVISION_STEPS = (b"provision zones read: config unlocked, data unlocked",
                   b"provision all 16 slots' configuration words read back and verified",
                   b"provision config zone locked, CRC 0x",
                   b"provision key generation attempt 1/6 in slot 0",
                   b"provision data zone locked")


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


# link: (device URL, its node, the first cause, the trace line of the failed open)
MISSING_DEVICES = {
    "i2c": ("ecc://i2c-77", "/dev/i2c-77", "io error",
            "sys open /dev/i2c-77 O_RDWR -> ENOENT (No such file or directory)"),
    "swi": ("ecc://ttyNOSUCH77", "/dev/ttyNOSUCH77", "serial port error",
            "sys open /dev/ttyNOSUCH77 O_RDWR|O_NOCTTY|O_NONBLOCK -> ENOENT (No such file or directory)"),
}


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


# --- status, detect, and a device that is not the chip --------------------------------------------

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


def provisioned_chip(link, name):
    chip = link.chip(name)
    provisioned = chip.run("provision", seed=11)
    expect_result(f"{name}: provision", provisioned, 0)
    return chip, key_doc(provisioned.out)


def status_states(link):
    """status in each state a chip passes through on its way to a unit, and on a chip locked
    with other words; it reads and never writes, locks or generates."""
    blank = link.chip("blank")
    expect_result("info on the blank chip", blank.run("info"), 0)  # makes its state file
    configured, key = provisioned_chip(link, "configured")
    state = ChipState(configured.state)
    state.set_config(chip_state.LOCK_VALUE, chip_state.UNLOCKED)  # a run cut after the config lock
    state.save()
    provisioned, _ = provisioned_chip(link, "provisioned")
    # Both locked and no key in the slot: what an older build left when it was cut between its
    # data lock and its key.
    without_key, _ = provisioned_chip(link, "without_key")
    state = ChipState(without_key.state)
    state.forget_key(0)
    state.save()
    foreign, _ = provisioned_chip(link, "foreign")
    state = ChipState(foreign.state)
    state.set_key_config(3, 0x0000)
    state.save()

    rows = Rows()
    for name, chip, expected in [
            ("blank", blank, status_doc("blank", (False, False), BLANK_SLOTS_AS_PROVISIONED)),
            ("configured", configured, status_doc("configured", (True, False), 16)),
            ("provisioned", provisioned, status_doc("provisioned", (True, True), 16, key)),
            ("locked-without-key", without_key, status_doc("locked-without-key", (True, True), 16)),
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


# Slots of the simulator's blank image that already carry both provisioning words.
BLANK_SLOTS_AS_PROVISIONED = 0

# Every command that reaches the chip.
DEVICE_COMMANDS = (["info"], ["status"], ["key"], ["key", "--generate"], ["provision"], ["config"],
                   ["test"], ["test", "--count", "1"], ["bench", "-i", "1"], ["pubkey"],
                   ["sign", "--message", "00"], ["csr", "--subject", "CN=a"])

NOT_CHIP = b"no ECC608 at bus address 86 (0x56)"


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


# detect on four adapters: the chip at 96 on i2c-1, a fresh chip at 53 on i2c-2, a node that
# refuses to open on i2c-3, nothing on i2c-4.
DETECT_BUSES = dict(chip=["2:53"], refused_bus=[3], empty_bus=[4])


def no_answer(bus, address):
    return (f"no answer at bus address {address} on /dev/i2c-{bus}: no chip there, or the wake did "
            f"not reach it (the chip wakes only on a bus at 100 kHz or slower)")


def problem(device, kind, error):
    return {"device": device, "kind": kind, "error": error}


def detect_chip(device, state):
    return {"device": device, "part": "ECC608A", "revision": "00006002",
            "serial": "0123456789abcdefee", "state": state}


REFUSED = ("permission denied: /dev/i2c-3 belongs to group root; the user must be in that group: "
           "io error: Permission denied")


def detect_buses(link):
    """detect finds the chip at 96 on its own, the chip at 53 only when asked for 53, and says
    why nothing was found elsewhere; a node another process holds is skipped at once."""
    chip = link.chip()
    expect_result("provision", chip.run("provision", seed=11), 0)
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
        "problems": [problem("/dev/i2c-*", "no-device",
                             "no I2C bus: there is no /dev/i2c-<n> node; the kernel makes one for "
                             "each I2C adapter once the i2c-dev module is loaded (modprobe i2c-dev)"),
                     problem("ecc://ttyNONE7", "no-device",
                             "cannot open /dev/ttyNONE7: serial port error: No such file or directory")]})
    expect("the chip's device URL", (device or "").startswith("ecc://ttySIM"), True)


# --- the die-after matrix -----------------------------------------------------------------------

# A provisioning run cut after each of its commands, and what finishes the unit. The cuts are dealt
# out to DIE_MATRIX_PARTS parts (cut N goes to part N modulo DIE_MATRIX_PARTS), each its own case
# that CTest runs beside the others: most of a cut's time is the driver waiting out a dead chip.
# The key is made before the data lock, the run's last command, so every cut leaves the data zone
# unlocked and is finished by provision run again: it makes a new key and locks. (A data lock that
# took effect with its reply lost is the case data_lock_reply_lost.)
DIE_MATRIX_PARTS = 4
# Seeds: the cut run (the same as the full run that counts the commands), and the provisioning
# that finishes it.
DIE_MATRIX_SEEDS = {"cut": 81, "finish": 82}


def die_matrix(link, part):
    full = link.path("full.log")
    expect_result("uncut provision", link.chip(stateless=True).run(
        "provision", seed=DIE_MATRIX_SEEDS["cut"], log=full), 0)
    total = BusLog(full).commands()
    rows = Rows()
    table = []  # (N, zones locked after the cut, what finished the unit)
    for n in range(part, total, DIE_MATRIX_PARTS):
        chip = link.chip(f"cut{n}")
        cut = chip.run("provision", seed=DIE_MATRIX_SEEDS["cut"], die_after=n)
        # The log may hold a command twice when the driver retried it (a late pty answer), so the
        # run can end before `total`: the first N that is no cut ends the matrix.
        if cut.status == 0 and n > 0:
            break
        with rows.row(f"cut after {n}"):
            expect("provision exit status", cut.status, 1)
        left = chip.locked_zones()
        with rows.row(f"cut after {n} ({left} locked)"):
            finish = chip.run("provision", seed=DIE_MATRIX_SEEDS["finish"])
            if finish.status == 0:
                finished = "provision"
                key_doc(finish.out)
                if left == "none":  # from scratch, an ordinary run
                    table.append((n, left, finished))
                    continue
            else:
                finished = "nothing"
            table.append((n, left, finished))
            if finished == "nothing":
                raise Failure(f"nothing finished it [{finish.err.decode(errors='replace')}]")
            expect("zones locked at the end", chip.locked_zones(), "both")
            expect("the key on the chip", chip.run("key").out, finish.out)
    print(f"{link.name} die-after table, part {part} (cut after N commands answered, "
          f"N = {part} modulo {DIE_MATRIX_PARTS}):")
    for first, last, left, finished in _runs_of(table):
        print(f"  {first}-{last}: {left} locked -> {finished}")
    rows.check()


def _runs_of(table):
    """Consecutive rows with the same outcome, as (first N, last N, zones, finisher)."""
    runs = []
    for n, left, finished in table:
        if runs and runs[-1][2:] == [left, finished]:
            runs[-1][1] = n
        else:
            runs.append([n, n, left, finished])
    return runs


# --- the table of cases ---------------------------------------------------------------------------

Case = collections.namedtuple("Case", "name function links timeout cost labels")


def case(name, function, links=LINKS, timeout=120, cost=10, labels=("e2e",)):
    """A case and its CTest properties. Each case makes its own chip, link and state files; no two
    cases share anything. CTest starts the costliest tests first: a case spends most of its time
    waiting on the simulated chip, so the short unit tests fill the cores meanwhile."""
    return Case(name, function, links, timeout, cost, labels)


CASES = [
    *(case(name, functools.partial(one_run, name=name)) for name in ONE_RUN),
    case("provision", provision),
    case("provision_traffic", provision_traffic),
    case("key_generate", key_generate),
    case("slot16", slot16),
    case("slot_above_15", slot_above_15),
    case("bad_address", bad_address),
    case("sign_test", sign_test),
    case("station_loop", station_loop),
    case("test_count", test_count),
    case("bench", bench),
    case("slow_genkey_sign", slow_genkey_sign),
    case("slowest_genkey", slowest_genkey),
    case("max_time_chip", max_time_chip, timeout=300, cost=20),
    case("fault_no_reply", fault_no_reply),
    case("fault_lock_refused", fault_lock_refused),
    case("fault_noncompact", fault_noncompact),
    case("lost_lock_reply", lost_lock_reply),
    case("unstored_write", unstored_write),
    case("locked_other_words", locked_other_words),
    case("closed_stdout", closed_stdout),
    case("error_kinds", error_kinds),
    # A pseudo-terminal is one node for every opener, so another process's lock shows there.
    case("device_held", device_held, links=("swi",)),
    case("chip_priority", chip_priority),
    case("probe", probe),
    case("verbose_provision", verbose_provision),
    case("verbose_missing_device", verbose_missing_device),
    case("verbose_wrong_node", verbose_wrong_node),
    case("verbose_silent", verbose_silent),
    case("status_states", status_states, cost=20),
    case("not_the_chip", not_the_chip, links=("i2c",), cost=20),
    case("detect_buses", detect_buses, links=("i2c",)),
    case("detect_serial", detect_serial, links=("swi",)),
    # Rounds of processes queueing behind a signing bench; generous for a loaded machine.
    case("concurrent_key_info", concurrent_key_info, timeout=600, cost=20),
    case("concurrent_generate", concurrent_generate),
    # tarnwick-sim serve offers only the single-wire link.
    case("serve_bench_info", serve_bench_info, links=("swi",), timeout=600, cost=20),
    # Minutes per link. The sanitizer suite leaves it out (label matrix): it repeats paths other
    # cases cover.
    *(case(f"die_matrix{part}", functools.partial(die_matrix, part=part), timeout=900, cost=80,
           labels=("e2e", "matrix")) for part in range(DIE_MATRIX_PARTS)),
]


def _cases_by_area():
    """Cases kept in files of their own, one area a file: tests/e2e/cases/<area>.py defines
    cases(e2e), which is handed this module (its fixtures and helpers) and returns its Case list."""
    import importlib.util
    folder = os.path.join(HERE, "cases")
    found = []
    for file in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not file.endswith(".py") or file.startswith("_"):
            continue
        spec = importlib.util.spec_from_file_location(f"e2e_cases_{file[:-3]}",
                                                      os.path.join(folder, file))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        found.extend(module.cases(sys.modules[__name__]))
    return found


CASES.extend(_cases_by_area())
_names = [c.name for c in CASES]
assert len(_names) == len(set(_names)), "two e2e cases share a name"


def names(include_matrix=True):
    """(link_case name, case) for every case on each of its links."""
    return [(f"{link}_{c.name}", c) for c in CASES for link in c.links
            if include_matrix or "matrix" not in c.labels]


def main(argv):
    # Listing needs no executable: CMake asks for the case names before anything is built.
    if argv[:1] == ["--list"]:
        print("\n".join(name for name, _ in names()))
        return 0
    if argv[:1] == ["--ctest"]:
        for name, c in names():
            print(f"{name} {c.timeout} {c.cost} {','.join(c.labels)}")
        return 0

    programs = Programs(
        tarnwick=os.environ.get("TARNWICK_BIN") or os.environ.get("E2E_DEFAULT_BIN") or
        newest_built("tarnwick", "src"),
        sim=os.environ.get("TARNWICK_SIM") or os.environ.get("E2E_DEFAULT_SIM") or
        newest_built("tarnwick-sim", "sim"),
        probe=os.environ.get("E2E_PROBE") or None)
    if not programs.tarnwick or not programs.sim:
        print("run_e2e.py: set TARNWICK_BIN and TARNWICK_SIM (nothing found under build/)",
              file=sys.stderr)
        return 2
    links = os.environ.get("E2E_LINKS", "swi" if RUNNER else "swi i2c").split()

    table = dict(names())
    requested = argv or [name for name, _ in names(os.environ.get("E2E_DIE_MATRIX") == "1")]
    runs = []
    for name in requested:
        link_name = name.split("_", 1)[0]
        runs.append((name, functools.partial(run_one, table.get(name), link_name, links, programs)))
    return run_cases(runs, "tarnwick-e2e-")


def run_one(c, link_name, links, programs, work):
    if c is None:
        raise Failure("no such case")
    if link_name not in links:
        raise Skip(f"link {link_name} not in E2E_LINKS")
    c.function(Link(link_name, work, programs))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
