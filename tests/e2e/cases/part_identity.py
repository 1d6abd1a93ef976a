"""Which part is on the bus. The chip maker names the part by its Info reply (mode 0), not by
configuration bytes 4-7; another part of the family lays out its configuration zone differently,
so only an ECC608 (00 00 60 02, 00 00 60 03 and later) is written to."""

import json

from e2e_support import (RUNNER, BusLog, Rows, case, expect, expect_kind, expect_result,
                         provisioned)

# Info revisions that are no ECC608's: an ECC508A, a garbled answer, another family byte.
OTHER_PARTS = ("00005000", "deadbeef", "00001002")

# Info, and nothing else, is all the chip may hear before an unsupported part is refused.
INFO_PACKET = "07 30 00 00 00"


def refusal(revision):
    return (f"Error: unsupported part: Info revision {revision} is not an ECC608's (00006002 or "
            f"later); nothing was written, locked or generated\n").encode()


def unsupported_status(revision):
    doc = {"state": "unsupported", "revision": revision, "part": None}
    return (json.dumps(doc, indent=2) + "\n").encode()


def only_info_sent(log):
    packets = BusLog(log).packets()
    expect("commands sent", bool(packets) and all(p.startswith(INFO_PACKET) for p in packets),
           True)


def writes_refused(link):
    """provision and key --generate on parts that are not ECC608s: unsupported-part, the
    revision quoted, and the bus carries the Info command alone (no Write, Lock or GenKey)."""
    rows = Rows()
    for revision in OTHER_PARTS:
        for args in (["provision"], ["key", "--generate"]):
            label = f"{' '.join(args)} on {revision}"
            with rows.row(label):
                chip = link.chip(label.replace(" ", "_"))
                log = link.path(label.replace(" ", "_") + ".log")
                expect_result(label, chip.run(*args, revision=revision, log=log), 1, out=b"",
                              err=refusal(revision))
                expect("Write, Lock or GenKey commands", BusLog(log).commands("(?:12|17|40)"),
                       0)
                only_info_sent(log)
                expect("zones locked", chip.locked_zones(), "none")
                doc = expect_kind(chip.run("--error-format", "json", *args, revision=revision),
                                  "unsupported-part")
                expect("the JSON error", doc["error"], refusal(revision)[7:-1].decode())
    rows.check()


def named_unsupported(link):
    """status and detect name another part as unsupported, showing its revision and no field
    of an ECC608's configuration zone, which is not read."""
    rows = Rows()
    for revision in OTHER_PARTS:
        with rows.row(f"status on {revision}"):
            chip = link.chip(stateless=True)
            log = link.path(f"status-{revision}.log")
            expect_result("status", chip.run("status", revision=revision, log=log), 0,
                          out=unsupported_status(revision), err=b"")
            only_info_sent(log)
        with rows.row(f"detect on {revision}"):
            chip = link.chip(stateless=True)
            detect = [*RUNNER, link.programs.tarnwick, "detect"]
            if link.name == "swi":
                detect += ["--serial", "{tty}"]
            result = chip.run_command(detect, revision=revision)
            expect_result("detect", result, 0, err=b"")
            found = json.loads(result.out)
            device = found["chips"][0]["device"] if found["chips"] else None
            expect("detect chips", found["chips"], [
                {"device": device, "part": None, "revision": revision,
                 "state": "unsupported"}])
            # Over the single-wire link this host has no I2C bus, which detect says first.
            expect("detect problems", [p["device"] for p in found["problems"]],
                   ["/dev/i2c-*"] if link.name == "swi" else [])
    rows.check()


def info_decides(link):
    """The Info reply names the part, whatever configuration bytes 4-7 hold: Info of another
    part is refused over a 608's bytes, and a 608's Info is provisioned over other bytes."""
    rows = Rows()
    with rows.row("Info of another part, bytes 4-7 of a 608A"):
        chip = link.chip("other_info")
        log = link.path("other_info.log")
        expect_result("provision", chip.run("provision", revision="00006002",
                                            info_revision="00005000", log=log),
                      1, out=b"", err=refusal("00005000"))
        only_info_sent(log)
    with rows.row("Info of a 608B, bytes 4-7 of another part"):
        chip = provisioned(link, "other_bytes", revision="00005000",
                           info_revision="00006003").chip
        expect("zones locked", chip.locked_zones(), "both")
        status = chip.run("status", revision="00005000", info_revision="00006003")
        expect_result("status", status, 0, err=b"")
        doc = json.loads(status.out)
        expect("state, revision and part", (doc["state"], doc["revision"], doc["part"]),
               ("provisioned", "00006003", "ECC608B"))
    rows.check()


CASES = [
    case("unsupported_part_refused", writes_refused, cost=20),
    case("unsupported_part_named", named_unsupported),
    case("part_from_info", info_decides),
]
