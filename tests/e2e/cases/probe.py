"""The driver probe (e2e_ecc_probe): the driver library alone on the chip, healthy and with each
fault the probe knows."""

from e2e_support import Failure, Rows, Skip, case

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


CASES = [case("probe", probe)]
