"""Standard streams that cannot take or give what a command needs: no key is made without an
output for it, a key whose print fails is named in the error, a closed input is no message."""

import os

from cli_support import (COMPACT_KEY, Rows, error_doc, expect, expect_doc, expect_key, read, run,
                         write)


def output_slips():
    """(label, what the child runs before tarnwick, the refusal's cause) for each standard output
    that cannot take a new key: closed, open for reading only, a pipe nobody reads."""
    def read_only():
        fd = os.open("/dev/null", os.O_RDONLY)
        os.dup2(fd, 1)
        os.close(fd)

    def no_reader():
        r, w = os.pipe()
        os.close(r)
        os.dup2(w, 1)
        os.close(w)

    return [("closed", lambda: os.close(1), "it was closed when tarnwick started"),
            ("read only", read_only, "it is open for reading only"),
            ("pipe without reader", no_reader,
             "nothing reads it any more (the other end of its pipe or socket is closed)")]


def case_no_change_without_output(tmp):
    """A command that would make a key refuses before the change when its standard output cannot
    take the key: the key file is neither created nor replaced."""
    key = os.path.join(tmp, "gateway.key")
    rows = Rows()
    for label, preexec, cause in output_slips():
        refusal = ("Error: standard output cannot take the result, so nothing was changed\n\n"
                   f"Caused by:\n    {cause}\n").encode()
        for command, existing in [(["key", "--generate"], True), (["provision"], True),
                                  (["key"], False), (["info"], False), (["provision"], False)]:
            with rows.row(f"{label}: {command} on {'a' if existing else 'no'} key file"):
                if existing:
                    write(key, COMPACT_KEY, 0o600)
                elif os.path.exists(key):
                    os.remove(key)
                out, err, status = run("--device", key, *command, stdout=None, preexec=preexec)
                expect("refusal", (err, status), (refusal, 1))
                expect("key file", os.listdir(tmp), ["gateway.key"] if existing else [])
                if existing:
                    expect("key file unchanged", read(key), COMPACT_KEY)
        with rows.row(f"{label}: kind"):
            out, err, status = run("--error-format", "json", "--device", key, "key", "--generate",
                                   stdout=None, preexec=preexec)
            expect("document", error_doc(err), {
                "error": "standard output cannot take the result, so nothing was changed",
                "causes": [cause], "kind": "usage", "retry": False})
    rows.check()


def case_key_survives_a_failed_print(tmp):
    """Standard output takes the key at start but the write fails (a full device): the key made
    is named in the error, in both forms."""
    key = os.path.join(tmp, "gateway.key")
    with open("/dev/full", "wb") as full:
        for command in (["key", "--generate"], ["provision"], ["key"]):
            out, err, status = run("--device", key, *command, stdout=full)
            made = expect_key(["--device", key, "key"])
            cause = f'the key pair was not printed: key "{made[0]}", name "{made[1]}"'
            expect(f"{command}", (err, status),
                   (f"Error: No space left on device\n\nCaused by:\n    {cause}\n".encode(), 1))
            out, err, status = run("--error-format", "json", "--device", key, *command, stdout=full)
            made = expect_key(["--device", key, "key"])
            expect(f"{command} json", error_doc(err), {
                "error": "No space left on device",
                "causes": [f'the key pair was not printed: key "{made[0]}", name "{made[1]}"'],
                "kind": "internal", "retry": False})
        # info and bench print no key, but on a missing key file they make one: it is named all
        # the same. On the key file they found, they name none.
        for command in (["info"], ["bench", "-i", "1"]):
            created = os.path.join(tmp, f"created-by-{command[0]}.key")
            out, err, status = run("--device", created, *command, stdout=full)
            made = expect_key(["--device", created, "key"])
            cause = f'the key pair was not printed: key "{made[0]}", name "{made[1]}"'
            expect(f"{command} on a missing key file", (err, status),
                   (f"Error: No space left on device\n\nCaused by:\n    {cause}\n".encode(), 1))
            out, err, status = run("--device", created, *command, stdout=full)
            expect(f"{command} on the key file", (err, status),
                   (b"Error: No space left on device\n", 1))


def case_closed_input_is_no_message(tmp):
    """Standard input closed at start is held on /dev/null, where it would read as an empty
    message: a command told to read it fails instead of signing or checking nothing."""
    key = os.path.join(tmp, "gateway.key")
    expect_key(["--device", key, "key"])
    signed = expect_doc(["--device", key, "sign", "--message", ""], ["key", "signature"])
    report = (b"Error: cannot read the message from standard input\n\nCaused by:\n"
              b"    standard input was closed when tarnwick started\n")
    for args in (["--device", key, "sign", "--file", "-"],
                 ["verify", "--key", signed["key"], "--signature", signed["signature"], "--file",
                  "-"]):
        out, err, status = run(*args, preexec=lambda: os.close(0))
        expect(f"{args[2]} with stdin closed", (out, err, status), (b"", report, 1))
        out, err, status = run("--error-format", "json", *args, preexec=lambda: os.close(0))
        expect(f"{args[2]} kind", error_doc(err)["kind"], "usage")
    # An empty standard input that is open is an empty message, as before.
    expect_doc(["--device", key, "sign", "--file", "-"], ["key", "signature"], stdin_data=b"")


CASES = [
    case_no_change_without_output,
    case_key_survives_a_failed_print,
    case_closed_input_is_no_message,
]
