"""The help, the version and the parser's refusals: what tarnwick prints before it looks at
any device."""

import os

from cli_support import (COMPACT_KEY, expect, expect_run, invalid_iterations, project_version, read,
                         write)


HELP = (
    "Tarnwick \n"
    "Usage: tarnwick [OPTIONS] [SUBCOMMAND]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Prints help information\n"
    "  -V,--version                Prints version information\n"
    "  --device <device>=ecc://i2c-1\n"
    "                              The security device to use\n"
    "  --error-format <format>:{text,json}\n"
    "                              How a failure is reported on standard error: text, or json for"
    " scripts\n"
    "  --verbose                   Writes a trace of every device operation to standard error"
    " (see the man page)\n"
    "\n"
    "Subcommands:\n"
    "  info                        Get ecc chip information\n"
    "  status                      Show what the device is and how far it has come, changing"
    " nothing\n"
    "  detect                      Look for chips on every I2C bus and on the serial ports given;"
    " no device is opened\n"
    "  key                         Prints public key information for a given slot\n"
    "  provision                   Configures the ECC for gateway/miner use. This includes"
    " configuring slot and key configs for \u2020he given slot, locking the data and config zone"
    " and generating an ecc compact key in the configured slot\n"
    "  config                      Gets the zone, slot or key config for a given ecc slot\n"
    "  test                        Read the slot configuration for a given slot\n"
    "  bench                       Run a benchmark test\n"
    "  pubkey                      Prints the public key of the device's key pair as PEM"
    " (SubjectPublicKeyInfo), with its key string and name\n"
    "  sign                        Signs a message with the device's key pair\n"
    "  verify                      Checks a signature against a key string; no device is opened\n"
    "  csr                         Prints a certificate signing request (PKCS#10) for the device's"
    " key, signed by it\n"
    "  help                        Prints this message or the help of the given subcommand(s)\n"
    "\n"
    "Shell completion: tarnwick --completion bash (or zsh) prints the script that the package"
    " installs; source it, or put it where the shell looks for completions.\n"
).encode()


KEY_HELP = (
    "Prints public key information for a given slot.\n"
    "\n"
    "WARNING: Using the generate option will generate a new keypair in the given slot.\n"
    "Usage: tarnwick key [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Prints help information\n"
    "  -V,--version                Prints version information\n"
    "  --generate                  Generate a new private key in the slot. WARNING: This will"
    " overwrite the existing key in the slot\n"
    "\n"
).encode()


BENCH_HELP = (
    "Run a benchmark test.\n"
    "\n"
    "This reports number of signing operations per second a security part can handle\n"
    "Usage: tarnwick bench [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Prints help information\n"
    "  -V,--version                Prints version information\n"
    "  -i,--iterations <iterations>=100\n"
    "                              Number of iterations to use for test\n"
    "\n"
).encode()


def case_no_subcommand(tmp):
    expect_run([], err=HELP, status=1)
    # The device is not even checked.
    expect_run(["--device", "tcp://nowhere"], err=HELP, status=1)


def case_help_and_version(tmp):
    version_line = f"tarnwick {project_version()}\n".encode()
    expect_run(["-V"], out=version_line)
    expect_run(["--version"], out=version_line)
    expect_run(["--device", "tcp://x", "-V"], out=version_line)
    expect_run(["-h"], out=HELP)
    expect_run(["--device", "bogus", "--help"], out=HELP)
    expect_run(["help"], out=HELP)
    expect_run(["help", "key"], out=KEY_HELP)
    expect_run(["key", "--help"], out=KEY_HELP)
    expect_run(["bench", "-h"], out=BENCH_HELP)
    expect_run(["help", "nope"], err=b"error: The subcommand 'nope' wasn't recognized\n", status=1)


def case_parser_errors(tmp):
    key = os.path.join(tmp, "k")
    expect_run(["info", "--device", key],
               err=f"The following arguments were not expected: {key} --device\n"
                   "Run with --help for more information.\n".encode(), status=1)
    expect_run(["--device", key, "--device", key, "info"],
               err=b"--device: At Most 1 required but received 2\nRun with --help for more information.\n",
               status=1)
    expect_run(["nope"], err=b"The following argument was not expected: nope\n"
                              b"Run with --help for more information.\n", status=1)
    expect_run(["--device"], err=b"--device: 1 required <device> missing\n"
                                  b"Run with --help for more information.\n", status=1)
    expect(f"no file created at {key}", os.path.exists(key), False)


def case_detect_serial_port_refused(tmp):
    """A --serial URL that holds more than the port's node is refused before anything is opened:
    a port has no bus address, and detect uses no slot."""
    for port in ("ecc://ttyS1:96", "ecc://ttyS1?slot=2", "ecc://"):
        expect_run(["detect", "--serial", "/dev/ttyNONE7", "--serial", port], status=1,
                   err=f"--serial: not a serial port: {port} (a port is ecc://<node> for "
                       f"/dev/<node>, or its path: ecc://ttyS1 or /dev/ttyS1)\n"
                       f"Run with --help for more information.\n".encode())


def case_generate_takes_no_value(tmp):
    key = os.path.join(tmp, "k")
    write(key, COMPACT_KEY)
    for arg in ("--generate=yes", "--generate=true", "--generate=no", "--generate="):
        expect_run(["--device", key, "key", arg], status=1,
                   err=b"--generate was given a disallowed flag override\n"
                       b"Run with --help for more information.\n")
    expect("key file untouched", (read(key), sorted(os.listdir(tmp))), (COMPACT_KEY, ["k"]))


def case_iterations_check(tmp):
    key = os.path.join(tmp, "k")
    for value, message in [("1.5", "invalid digit found in string"),
                           ("+", "invalid digit found in string"),
                           (" 1", "invalid digit found in string"),
                           ("4294967296", "number too large to fit in target type"),
                           ("", "cannot parse integer from empty string")]:
        expect_run(["--device", key, "bench", "-i", value], err=invalid_iterations(message), status=1)
    expect(f"no file created at {key}", os.path.exists(key), False)


CASES = [
    case_no_subcommand,
    case_help_and_version,
    case_parser_errors,
    case_iterations_check,
    case_generate_takes_no_value,
    case_detect_serial_port_refused,
]
