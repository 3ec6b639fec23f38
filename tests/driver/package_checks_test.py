#!/usr/bin/python3
"""The installation file's and the signature's checks find the faults they are there for.

Usage: package_checks_test.py INF INQUIRY_VERDICT VERSION SIGNED UNSIGNED CERTIFICATE
       OSSLSIGNCODE OPENSSL

Each case damages a copy of the build's INF or signed image the way a mistake would, and the
check must fail with the line that names it.
"""
import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest

import check_inf
import check_signature

ARGS = {}


def failures(run):
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        run()
    return [line for line in output.getvalue().splitlines() if line.startswith("FAIL")]


def replaced(text, old, new):
    if old not in text:
        raise AssertionError(f"the INF has no {old!r}")
    return text.replace(old, new, 1)


class InfCheckFindsFaults(unittest.TestCase):
    CASES = [
        # (case, change, the failing check's words)
        ("a string not defined", lambda t: replaced(t, 'DiskName           = "zrt installation '
                                                       'files"', ""),
         "every %token% names a string"),
        ("a quote left open", lambda t: replaced(t, '"KAVRO"', '"KAVRO'), "the file parses"),
        ("a line continued past the end", lambda t: t.rstrip() + " \\", "the file parses"),
        ("an entry before any section", lambda t: "Stray = 1\r\n" + t, "the file parses"),
        ("another device class", lambda t: replaced(t, "Class       = TapeDrive",
                                                    "Class       = DiskDrive"),
         "the tape drive class"),
        ("another version stamped",
         lambda t: re.sub(r"(DriverVer   = [^,]*),[0-9.]*", r"\1,9.9.9.9", t),
         "DriverVer carries"),
        ("the date in another order",
         lambda t: re.sub(r"DriverVer   = [^,]*", "DriverVer   = 2027-01-03", t),
         "DriverVer carries"),
        ("no ARM64 models", lambda t: replaced(t, ", NTamd64, NTarm64", ", NTamd64"),
         "models decorated for x64 and ARM64"),
        ("the architectures claiming apart", lambda t: t[:t.rindex("%ZrtTape.DeviceDesc%")] +
         t[t.index("\n", t.rindex("%ZrtTape.DeviceDesc%")) + 1:],
         "both architectures claim the same devices"),
        ("the generic tape ID claimed", lambda t: replaced(
            t, "ZrtTape_Install, SCSI\\SequentialKAVRO___\r\n",
            "ZrtTape_Install, SCSI\\SequentialKAVRO___, GenSequential\r\n"), "another vendor"),
        ("the vendor-wide ID left out", lambda t: replaced(
            t, "ZrtTape_Install, SCSI\\SequentialKAVRO___\r\n", "ZrtTape_Install, "
            "SCSI\\SequentialKAVRO___ZRT-2400\r\n"), "a product of the prefix"),
        ("the service started at boot", lambda t: replaced(t, "StartType     = 3",
                                                           "StartType     = 0"),
         "a kernel driver started on demand"),
        ("the service not the function driver", lambda t: replaced(t, "zrt, 0x00000002,",
                                                                   "zrt, 0x00000000,"),
         "the device's function driver"),
        ("the service running another file", lambda t: replaced(t, "%12%\\zrt.sys",
                                                                "%12%\\zrt2.sys"),
         "the service runs the copied zrt.sys"),
        ("the image on no source disk", lambda t: replaced(t, "zrt.sys = 1", "zrt.sys = 2"),
         "is on a source disk named"),
    ]

    def test_each_fault_is_named(self):
        with open(ARGS["inf"], newline="") as file:
            good = file.read()
        self.assertEqual(failures(lambda: check_inf.check(ARGS["inf"], ARGS["version"],
                                                          ARGS["verdict"])), [])
        with tempfile.TemporaryDirectory() as work:
            for case, change, words in self.CASES:
                with self.subTest(case):
                    path = os.path.join(work, "zrt.inf")
                    with open(path, "w", newline="") as file:
                        file.write(change(good))
                    found = failures(lambda: check_inf.check(path, ARGS["version"],
                                                             ARGS["verdict"]))
                    self.assertTrue(any(words in line for line in found), found)


class SignatureCheckFindsFaults(unittest.TestCase):
    def check(self, signed, certificate):
        return failures(lambda: check_signature.check(signed, ARGS["unsigned"], certificate,
                                                      ARGS["osslsigncode"], ARGS["openssl"]))

    def test_code_changed_after_signing(self):
        with open(ARGS["signed"], "rb") as file:
            image = bytearray(file.read())
        # A byte of the first section's data (past the headers' first 4 KiB page).
        image[0x400] ^= 0xFF
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "zrt.sys")
            with open(path, "wb") as file:
                file.write(image)
            found = self.check(path, ARGS["certificate"])
        self.assertTrue(any("the signature's digest is the image's" in line for line in found),
                        found)
        self.assertTrue(any("nothing but the checksum" in line for line in found), found)

    def test_another_certificate_shipped(self):
        with tempfile.TemporaryDirectory() as work:
            key, certificate = os.path.join(work, "key.pem"), os.path.join(work, "other.cer")
            subprocess.run([ARGS["openssl"], "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-subj", "/CN=other", "-keyout", key, "-outform", "DER",
                            "-out", certificate], check=True, capture_output=True)
            found = self.check(ARGS["signed"], certificate)
        self.assertTrue(any("signed with the certificate shipped" in line for line in found),
                        found)
        self.assertTrue(any("osslsigncode verifies" in line for line in found), found)


if __name__ == "__main__":
    names = ["inf", "verdict", "version", "signed", "unsigned", "certificate", "osslsigncode",
             "openssl"]
    if len(sys.argv) != len(names) + 1:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    ARGS.update(zip(names, sys.argv[1:]))
    unittest.main(argv=sys.argv[:1])
