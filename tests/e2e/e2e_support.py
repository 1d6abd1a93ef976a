"""What the end-to-end case files under tests/e2e/cases/ share: the row a case file lists its
cases in, the documents of the simulated chip, a provisioned chip, and checks more than one area
makes. A case file imports what it uses from here; the runner (run_e2e.py) imports the case
files. The harness's and the simulator's names the cases use are offered here too, so that a case
file has one place to import from.
"""

import collections
import os

import verify_signatures
from chip_state import ChipState
from harness import (RUNNER, TRACE_PREFIX, Failure, Rows, Skip, error_doc, expect,
                     expect_result, has_line, invalid_device, key_doc, text_report, trace_lines)
from simulator import LINKS, BusLog, bus_untouched

__all__ = [
    # the harness's and the simulator's
    "RUNNER", "TRACE_PREFIX", "Failure", "Rows", "Skip", "expect", "expect_result", "has_line",
    "invalid_device", "key_doc", "text_report", "trace_lines", "LINKS", "BusLog", "bus_untouched",
    # this file's
    "PROCESSES", "Case", "case", "INFO_DOC", "PROVISIONED_CONFIG", "Unit", "provisioned",
    "once_each", "zone_crc", "verified_zone", "expect_kind", "verify",
]

HERE = os.path.dirname(os.path.abspath(__file__))

# Several tarnwick processes on one chip inside one simulator run (processes.py's header).
PROCESSES = os.path.join(HERE, "processes.py")


# --- a case and its CTest properties --------------------------------------------------------------

Case = collections.namedtuple("Case", "name function links timeout cost labels")


def case(name, function, links=LINKS, timeout=120, cost=10, labels=("e2e",)):
    """A case and its CTest properties. Each case makes its own chip, link and state files; no two
    cases share anything. CTest starts the costliest tests first: a case spends most of its time
    waiting on the simulated chip, so the short unit tests fill the cores meanwhile."""
    return Case(name, function, links, timeout, cost, labels)


# --- the simulated chip's documents ---------------------------------------------------------------

# Six keys in a row that do not compact: chance, so the answer says to run the command again.
NONCOMPACT_ERROR = (b"Error: decode error\n\nCaused by:\n    0: not a compact key\n"
                    b"    1: 6 keys drawn in a row were not compactable, which happens by chance "
                    b"about once in 64 runs; run the command again\n")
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


# --- a provisioned chip ---------------------------------------------------------------------------

Unit = collections.namedtuple("Unit", "chip out key name")


def provisioned(link, name="chip", seed=11, **options):
    """The chip `name` of the link after a provision run that finished it: exit status 0, nothing
    on stderr, a key document. `options` are the run's chip options (faults, times, revisions).
    Returns the chip, the key document printed, and its key string and name."""
    chip = link.chip(name)
    result = chip.run("provision", seed=seed, **options)
    expect_result(f"provision of {name}", result, 0, err=b"")
    key, key_name = key_doc(result.out)
    return Unit(chip, result.out, key, key_name)


# --- what the chip heard --------------------------------------------------------------------------

def once_each(link, sent):
    """Commands as sent, in order. On the single-wire link, where a reply lost on a loaded machine
    makes the driver send a command again, a command sent twice in a row counts once."""
    if link.name != "swi":
        return list(sent)
    return [c for i, c in enumerate(sent) if i == 0 or sent[i - 1] != c]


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


# --- what tarnwick printed ------------------------------------------------------------------------

def expect_kind(result, kind):
    """A failed run with --error-format json: its one JSON line names `kind`."""
    expect("status and stdout", (result.status, result.out), (1, b""))
    doc = error_doc(result.err)
    expect("stderr lines", result.err.count(b"\n"), 1)
    expect("kind and retry", (doc["kind"], doc["retry"]),
           (kind, kind in ("device-busy", "no-answer", "bus-error", "key-not-compact")))
    return doc


def report_of(out):
    """The report that closes test's output, after its signature lines."""
    at = out.find(b"\n{\n")
    return out[at + 1:] if at >= 0 else out


def verify(key, out):
    """The signature lines of `test`, each checked under the key; their number."""
    try:
        return verify_signatures.verify(key, out.decode())
    except verify_signatures.Mismatch as e:
        raise Failure(str(e)) from None

