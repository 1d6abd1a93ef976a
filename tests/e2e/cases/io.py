"""What reaches tarnwick on the chip other than as the operator meant it: a closed standard input
where a message was to be read, a standard output that cannot take the key a change would make
or the document a reading command prints, a subject that would name another subject than
typed."""

from e2e_support import (INFO_DOC, BusLog, Failure, Rows, case, expect, expect_kind,
                         expect_result, key_doc, provisioned)

# Wrappers that start their arguments with a standard stream changed, as a shell's redirections do.
STDIN_CLOSED = ["sh", "-c", 'exec "$@" <&-', "sh"]
STDOUT_CLOSED = ["sh", "-c", 'exec "$@" >&-', "sh"]
STDOUT_READ_ONLY = ["sh", "-c", 'exec "$@" 1</dev/null', "sh"]
STDOUT_FULL = ["sh", "-c", 'exec "$@" >/dev/full', "sh"]


def closed_stdin_sign(link):
    """sign --file - with standard input closed would sign the empty message."""
    chip = provisioned(link, seed=13).chip
    log = link.path("bus.log")
    expect_result("sign", chip.run("sign", "--file", "-", wrap=STDIN_CLOSED, log=log), 1,
                  out=b"",
                  err=b"Error: cannot read the message from standard input\n\nCaused by:\n"
                      b"    standard input was closed when tarnwick started\n")
    expect("Sign commands", BusLog(log).commands("41"), 0)
    doc = expect_kind(chip.run("--error-format", "json", "sign", "--file", "-",
                               wrap=STDIN_CLOSED), "usage")
    expect("error", doc["error"], "cannot read the message from standard input")


def closed_stdout(link):
    """The chip link must not take the closed descriptor 1 and get the JSON."""
    unit = provisioned(link, seed=7)
    chip = unit.chip
    # The key pair the document would have shown is named in the error.
    for command, causes in [("key", f'\n\nCaused by:\n    the key pair was not printed: key '
                                    f'"{unit.key}", name "{unit.name}"'.encode()), ("info", b"")]:
        expect_result(f"{command} with stdout closed", chip.run(command, wrap=STDOUT_CLOSED), 1,
                      err=b"Error: Bad file descriptor" + causes + b"\n")
    expect_result("info", chip.run("info"), 0, out=INFO_DOC, err=b"")


def no_change_without_output(link):
    """provision and key --generate refuse before they send anything when standard output
    cannot take the key they would make; once the write itself fails, the key is in the
    error."""
    chip = link.chip()
    rows = Rows()
    for label, wrap, cause in [
            ("closed", STDOUT_CLOSED, b"it was closed when tarnwick started"),
            ("read only", STDOUT_READ_ONLY, b"it is open for reading only")]:
        for command in (["provision"], ["key", "--generate"]):
            with rows.row(f"{label}: {command}"):
                log = link.path("bus.log")
                result = chip.run(*command, wrap=wrap, log=log, seed=17)
                expect_result(f"{command}", result, 1,
                              err=b"Error: standard output cannot take the result, so nothing "
                                  b"was changed\n\nCaused by:\n    " + cause + b"\n")
                expect("commands sent", BusLog(log).commands(), 0)
                expect("locked zones", chip.locked_zones(), "none")
    rows.check()
    doc = expect_kind(chip.run("--error-format", "json", "provision", wrap=STDOUT_CLOSED),
                      "usage")
    expect("causes", doc["causes"], ["it was closed when tarnwick started"])

    # The output takes the key at start, and the write fails: the key is in the error.
    log = link.path("full.log")
    result = chip.run("provision", wrap=STDOUT_FULL, seed=19, log=log)
    expect("provision status", result.status, 1)
    if BusLog(log).commands("40") == 0:
        raise Failure("the bus log shows no GenKey of the provisioning")
    key, name = key_doc(chip.run("key").out)
    expect("provision report", result.err,
           b"Error: No space left on device\n\nCaused by:\n    the key pair was not printed: "
           b"key \"" + key.encode() + b"\", name \"" + name.encode() + b"\"\n")
    expect("locked zones", chip.locked_zones(), "both")
    # On the finished unit: key --generate is refused before GenKey, the key stays.
    log = link.path("generate.log")
    expect_result("key --generate", chip.run("key", "--generate", wrap=STDOUT_CLOSED, log=log), 1)
    expect("GenKey commands", BusLog(log).commands("40"), 0)
    expect("key kept", key_doc(chip.run("key").out), (key, name))


def subject_slips(link):
    """A subject that would name another subject than typed is refused before the chip signs
    anything."""
    chip = provisioned(link, seed=23).chip
    rows = Rows()
    for subject, err in [
            ("CN=a\\41b",
             'subject part "CN=a\\41b": "\\4" is not an escape (only \\, \\+ \\\\ and \\ before '
             'a blank are)'),
            ("CN=a+O=b",
             'subject part "CN=a+O=b": an unescaped "+" would join attributes into one part, '
             'which csr does not do (write \\+ for a plus sign in a value)'),
            ("CN=a\nb", 'subject "CN=a\\nb" holds the control character \\n')]:
        with rows.row(repr(subject)):
            log = link.path("bus.log")
            expect_result("csr", chip.run("csr", "--subject", subject, log=log), 1, out=b"",
                          err=f"Error: {err}\n".encode())
            expect("Sign commands", BusLog(log).commands("41"), 0)
    rows.check()


CASES = [
    case("closed_stdout", closed_stdout),
    case("io_closed_stdin_sign", closed_stdin_sign),
    case("io_no_change_without_output", no_change_without_output, cost=20),
    case("io_subject_slips", subject_slips),
]
