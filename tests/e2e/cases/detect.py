"""detect: serial ports named by the device URL detect shows them under, and a host without I2C
buses."""

import json

NO_I2C_BUS = ("no I2C bus: there is no /dev/i2c-<n> node; the kernel makes one for each I2C "
              "adapter once the i2c-dev module is loaded (modprobe i2c-dev)")


def cases(e2e):
    def detect_serial_url(link):
        """A port given as the URL detect prints for it is the same port as its path. On the
        single-wire link (the simulator makes no I2C adapter) the chip is found under both
        names, after the problem that there is no I2C bus at all; over I2C the buses are found
        and a URL names a missing port by its node."""
        chip = link.chip(stateless=True)
        tarnwick = [*e2e.RUNNER, link.programs.tarnwick, "detect"]
        if link.name == "swi":
            result = chip.run_command([*tarnwick, "--serial", "{device}", "--serial", "{tty}"])
            e2e.expect_result("detect", result, 0, err=b"")
            found = json.loads(result.out)
            device = found["chips"][0]["device"] if found["chips"] else ""
            e2e.expect("the chip's device URL", device.startswith("ecc://ttySIM"), True)
            expected = {"chips": [e2e.detect_chip(device, "blank")] * 2,
                        "problems": [e2e.problem("/dev/i2c-*", "no-device", NO_I2C_BUS)]}
        else:
            result = chip.run_command([*tarnwick, "--serial", "ecc://ttyNONE7"])
            e2e.expect_result("detect", result, 0, err=b"")
            found = json.loads(result.out)
            expected = {"chips": [e2e.detect_chip("ecc://i2c-1", "blank")],
                        "problems": [e2e.problem(
                            "ecc://ttyNONE7", "no-device",
                            "cannot open /dev/ttyNONE7: serial port error: No such file or directory")]}
        e2e.expect("detect", found, expected)

    return [e2e.case("detect_serial_url", detect_serial_url)]
