#!/usr/bin/python3
"""Checks a test-signed driver image against the image it was made from.

Usage: check_signature.py SIGNED UNSIGNED CERTIFICATE OSSLSIGNCODE OPENSSL

CERTIFICATE is the test certificate shipped beside the signed image (DER). The signed image
must be the unsigned one with an Authenticode signature appended and nothing else changed but
the checksum and the directory entry that locates the signature; the signature's digest must
be the image's, and its signer the certificate shipped. (The loader's own checks of the
signed image, its recomputed checksum among them, are check_image.py's.) Each check prints
one line; the exit status is 1 if any failed.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

from check_image import Checks

PE_OFFSET_FIELD = 0x3C
CHECKSUM_IN_HEADERS = 4 + 20 + 64
# The PE32+ optional header's data directories begin 112 bytes in; the certificate table is
# the fifth, its address a file offset rather than an RVA.
SECURITY_DIRECTORY_IN_HEADERS = 4 + 20 + 112 + 4 * 8
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
CERTIFICATE_ALIGNMENT = 8
DIGEST = re.compile(r"^(Current|Calculated) message digest\s*:\s*([0-9A-F]+)", re.MULTILINE)


def check_layout(checks, signed, unsigned, certificate):
    (pe,) = struct.unpack_from("<I", unsigned, PE_OFFSET_FIELD)
    checksum, directory = pe + CHECKSUM_IN_HEADERS, pe + SECURITY_DIRECTORY_IN_HEADERS
    offset, size = struct.unpack_from("<II", signed, directory)
    checks.expect(struct.unpack_from("<II", unsigned, directory) == (0, 0),
                  "the unsigned image carries no signature")
    checks.expect(offset >= len(unsigned) and offset % CERTIFICATE_ALIGNMENT == 0 and
                  offset + size == len(signed),
                  "the signature is appended, aligned, and ends the file",
                  f"at {offset:#x}, {size} bytes, file {len(signed)}, image {len(unsigned)}")

    def masked(image):
        return (image[:checksum] + b"\0" * 4 + image[checksum + 4:directory] + b"\0" * 8 +
                image[directory + 8:])

    padding = signed[len(unsigned):offset]
    checks.expect(masked(signed[:len(unsigned)]) == masked(unsigned) and not padding.strip(b"\0"),
                  "nothing but the checksum and the signature's directory entry changed")
    if size < 8 or offset + size > len(signed):
        return
    length, revision, kind = struct.unpack_from("<IHH", signed, offset)
    checks.expect(length == size and revision == WIN_CERT_REVISION_2_0 and
                  kind == WIN_CERT_TYPE_PKCS_SIGNED_DATA,
                  "one PKCS #7 signature of the certificate table's revision 2.0",
                  f"length {length}, revision {revision:#x}, type {kind:#x}")
    checks.expect(certificate in signed[offset:], "signed with the certificate shipped beside it")


def check_digest(checks, signed_path, certificate_path, osslsigncode, openssl):
    with tempfile.TemporaryDirectory() as work:
        authority = os.path.join(work, "certificate.pem")
        subprocess.run([openssl, "x509", "-inform", "DER", "-in", certificate_path,
                        "-out", authority], check=True)
        verified = subprocess.run([osslsigncode, "verify", "-CAfile", authority,
                                   "-in", signed_path], capture_output=True, text=True)
    digests = dict(DIGEST.findall(verified.stdout))
    checks.expect(len(digests) == 2 and digests["Current"] == digests["Calculated"],
                  "the signature's digest is the image's", str(digests))
    checks.expect(verified.returncode == 0 and "Signature verification: ok" in verified.stdout,
                  "osslsigncode verifies the signature",
                  verified.stdout.strip().splitlines()[-1] if verified.stdout.strip() else
                  verified.stderr.strip())


def check(signed_path, unsigned_path, certificate_path, osslsigncode, openssl):
    contents = []
    for path in (signed_path, unsigned_path, certificate_path):
        with open(path, "rb") as file:
            contents.append(file.read())
    checks = Checks()
    check_layout(checks, *contents)
    check_digest(checks, signed_path, certificate_path, osslsigncode, openssl)
    return checks


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    return check(*argv[1:]).exit_status(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
