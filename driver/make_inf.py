#!/usr/bin/python3
"""Writes the installation file (INF) of the driver from its template, driver/zrt.inf.in.

Usage: make_inf.py TEMPLATE OUT IDENTITY VERSION

IDENTITY is what driver/inf_identity.cpp prints: the INQUIRY constants the driver claims a
drive by. The models sections get one hardware ID for each product the driver names whole
(its vendor and product fields, padded with blanks as the drive reports them) and the
vendor-wide ID for a product prefix, among whose products the driver chooses itself when the
tape class asks it. VERSION (the project's, MAJOR.MINOR.PATCH) and the date, the UTC day of
SOURCE_DATE_EPOCH when it is set, else today, become DriverVer.
"""
import datetime
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scsi_ids  # noqa: E402

MODEL = "%ZrtTape.DeviceDesc% = ZrtTape_Install, {}"
VERSION_PART_LIMIT = 0xFFFF


def hardware_ids(identity: str) -> list[str]:
    constants = {}
    for line in identity.splitlines():
        role, value = line.split()
        constants[role] = bytes.fromhex(value)
    vendor = scsi_ids.padded(constants["vendor"], scsi_ids.VENDOR_LENGTH)
    product = scsi_ids.padded(constants["product"], scsi_ids.PRODUCT_LENGTH)
    return [scsi_ids.device_type_id(scsi_ids.SEQUENTIAL, vendor, product),
            scsi_ids.device_type_id(scsi_ids.SEQUENTIAL, vendor)]


def driver_version(version: str) -> str:
    """The four 16-bit parts DriverVer takes; the build number is 0."""
    parts = [int(part) for part in version.split(".")]
    parts += [0] * (4 - len(parts))
    if len(parts) != 4 or any(not 0 <= part <= VERSION_PART_LIMIT for part in parts):
        raise ValueError(f"version {version} does not fit DriverVer's four 16-bit parts")
    return ".".join(str(part) for part in parts)


def driver_date() -> str:
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    moment = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
              else datetime.datetime.now(datetime.timezone.utc))
    return moment.strftime("%m/%d/%Y")


def main(argv: list[str]) -> int:
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    template_path, out_path, identity_path, version = argv[1:]
    with open(template_path) as file:
        template = file.read()
    with open(identity_path) as file:
        ids = hardware_ids(file.read())
    text = (template.replace("@DRIVER_DATE@", driver_date())
            .replace("@DRIVER_VERSION@", driver_version(version))
            .replace("@MODELS@", "\n".join(MODEL.format(id) for id in ids)))
    if "@" in text:
        print(f"{template_path}: a placeholder the build does not fill", file=sys.stderr)
        return 1
    # The format takes CR LF line ends; the platform's tools write them so.
    with open(out_path, "w", newline="\r\n") as file:
        file.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
