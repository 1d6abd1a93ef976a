"""The --device text: URLs and bus addresses refused before a device is opened, and texts
without a scheme, which name no key file."""

import os

from cli_support import (Rows, error_doc, expect, expect_key, expect_run, invalid_device, run,
                         test_report)


def case_device_url_errors(tmp):
    for url, message in [
            ("tcp://i2c-1", 'invalid device url "tcp://i2c-1"'),
            ("ECC://i2c-1", 'invalid device url "ECC://i2c-1"'),
            ("file:///var/lib/key", 'invalid device url "file:///var/lib/key": InvalidUri(InvalidFormat)'),
            ("dir/keyfile", 'invalid device url "dir/keyfile": InvalidUri(InvalidFormat)'),
            ("", 'invalid device url "": InvalidUri(Empty)'),
            ("/my key", 'invalid device url "/my key": InvalidUri(InvalidUriChar)'),
            ("ecc://a:1:2", 'invalid device url "ecc://a:1:2": InvalidUri(InvalidAuthority)'),
            ("ecc://i2c-1?slot=256", "invalid uri argument for slot: ParseIntError { kind: PosOverflow }"),
            ("ecc://i2c-1?slot=", "invalid uri argument for slot: ParseIntError { kind: Empty }"),
            ("ecc://i2c-1?slot=-1", "invalid uri argument for slot: ParseIntError { kind: InvalidDigit }"),
            ("ecc://tarnwick-no-such-bus", "ecc608 error")]:
        expect_run(["--device", url, "info"], err=invalid_device(message), status=1)
    # A file URL's path is taken as written: "%20" would name a file with "%20" in its name,
    # not the blank it stands for elsewhere. A bare path keeps its "%".
    os.mkdir(os.path.join(tmp, "k"))
    url = f"file://localhost{tmp}/k/p%20q.key"
    for command in (["info"], ["key", "--generate"], ["provision"]):
        expect_run(["--device", url] + command, status=1, err=invalid_device(
            f'invalid device url "{url}": a file:// URL\'s path may not contain "%" (escapes are '
            f"not decoded; give the key file's path itself)"))
    expect("nothing created", os.listdir(os.path.join(tmp, "k")), [])
    expect_key(["--device", f"{tmp}/k/p%20q.key", "key"])
    expect("a bare path keeps its %", os.listdir(os.path.join(tmp, "k")), ["p%20q.key"])
    # The default device is the chip on /dev/i2c-1, which this machine does not have.
    if not os.path.exists("/dev/i2c-1"):
        expect_run(["config"], err=invalid_device("ecc608 error"), status=1)


def case_bare_device_texts(tmp):
    """A text without a scheme and without a leading "/" reads as a key file with the empty path,
    which names nothing: config shows it and test reports its read errors, as they always did; no
    command answers 0 with another document, every other one names the form most likely meant,
    and nothing is created or written in the working directory."""
    work = os.path.join(tmp, "work")
    os.mkdir(work)
    in_work = {"preexec": lambda: os.chdir(work)}
    rows = Rows()
    for text, meant in [
            ("i2c-1", "for a secure element on /dev/i2c-1 use ecc://i2c-1"),
            ("ttyS1", "for a secure element on /dev/ttyS1 use ecc://ttyS1"),
            ("ecc:i2c-0", "for a secure element on /dev/i2c-0 use ecc://i2c-0"),
            ("tpm:tpmrm0", "for a TPM on /dev/tpmrm0 use tpm://tpmrm0"),
            ("tpmrm0", "for a TPM on /dev/tpmrm0 use tpm://tpmrm0"),
            ("unit.key", f"for unit.key in {work} use {work}/unit.key")]:
        with rows.row(text):
            hint = (f'device "{text}" names no key file (a key file is named by its absolute '
                    f"path); {meant}")
            expect_run(["--device", text, "status"], err=f"Error: {hint}\n".encode(), status=1,
                       **in_work)
            for doing, commands in [
                    ("writing", (["info"], ["key"], ["key", "--generate"], ["provision"],
                                 ["bench", "-i", "1"])),
                    ("reading", (["pubkey"], ["sign", "--message", "00"],
                                 ["csr", "--subject", "CN=a"]))]:
                for command in commands:
                    expect_run(["--device", text] + command, status=1, **in_work, err=(
                        f"Error: No such file or directory\n\nCaused by:\n    0: {doing} \n"
                        f"    1: {hint}\n").encode())
            # The kinds a station branches on: the slip is the operator's; the others keep theirs.
            for command, kind in [(["status"], "usage"), (["provision"], "bad-key-file")]:
                _, err, _ = run("--error-format", "json", "--device", text, *command, **in_work)
                expect(f"{command} kind", error_doc(err)["kind"], kind)
            expect_run(["--device", text, "config"], out=b'{\n  "path": ""\n}\n', **in_work)
            missing = "No such file or directory\\n\\nCaused by:\\n    reading "
            expect_run(["--device", text, "test"], **in_work, out=test_report(
                [("miner_key()", "error", missing, "fail"), ("sign()", "error", missing, "fail"),
                 ("ecdh()", "error", missing, "fail")], "fail"))
            # Not even for a moment: a copy of a new private key in a temporary file.
            for command in (["provision"], ["key", "--generate"], ["info"]):
                _, err, _ = run("--verbose", "--device", text, *command, **in_work)
                expect(f"{command}: key-file operations traced",
                       [line for line in err.split(b"\n") if b" keyfile " in line], [])
            expect("nothing created", os.listdir(work), [])
    # In /dev the text names no node either: it is not taken for a key file there.
    with rows.row("in /dev"):
        expect_run(["--device", "i2c-1", "status"], status=1, preexec=lambda: os.chdir("/dev"),
                   err=b'Error: device "i2c-1" names no key file (a key file is named by its '
                       b"absolute path); for a secure element on /dev/i2c-1 use ecc://i2c-1\n")
        expect_run(["--device", "i2c-1", "config"], out=b'{\n  "path": ""\n}\n',
                   preexec=lambda: os.chdir("/dev"))
    rows.check()


def case_bus_addresses(tmp):
    """A port that is not a decimal 7-bit address is refused before any bus is opened: the default
    bus does not exist here, so an attempt to open it would end in "ecc608 error" instead."""
    generic = "not a decimal 7-bit address from 8 to 119"
    for port, why in [
            ("0x35", "hexadecimal 0x35 is decimal 53; write 53"),
            ("0xC0", "hexadecimal 0xC0 is decimal 192, the 8-bit form of the 7-bit address 96; write 96"),
            ("192", "192 is the 8-bit form of the 7-bit address 96; write 96"),
            ("abc", generic),
            ("", generic),
            ("70000", "not a 7-bit address from 8 to 119"),
            ("7", "not a 7-bit address from 8 to 119"),
            ("127", "not a 7-bit address from 8 to 119"),
            ("120", "120 is the 8-bit form of the 7-bit address 60; write 60")]:
        for command in (["info"], ["provision"]):
            expect_run(["--device", f"ecc://tarnwick-no-such-bus:{port}?slot=1"] + command, status=1,
                       err=invalid_device(f'invalid bus address "{port}": {why}'))
    # A good address gets as far as opening the bus.
    for port in ("8", "96", "119"):
        expect_run(["--device", f"ecc://tarnwick-no-such-bus:{port}", "info"], status=1,
                   err=invalid_device("ecc608 error"))


CASES = [
    case_device_url_errors,
    case_bus_addresses,
    case_bare_device_texts,
]
