#!/usr/bin/python3
"""Checks the driver's installation file (INF) as the platform's setup would read it.

Usage: check_inf.py INF VERSION INQUIRY_VERDICT

VERSION is the project's (MAJOR.MINOR.PATCH), which DriverVer must carry; INQUIRY_VERDICT the
program that answers what the natively built driver makes of INQUIRY data
(inquiry_verdict.cpp). Each check prints one line; the exit status is 1 if any failed.
"""
import datetime
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "driver"))
from check_image import Checks  # noqa: E402
import scsi_ids  # noqa: E402

# The platform's device setup class of tape drives.
TAPE_CLASS = "TapeDrive"
TAPE_CLASS_GUID = "{6D807884-7D21-11CF-801C-08002BE10318}"
# The models sections' decorations, by the architecture whose images they install.
ARCHITECTURES = {"NTamd64": "amd64", "NTarm64": "arm64"}
IMAGE = "zrt.sys"
SERVICE = "zrt"
DRIVERS_DIRID = "12"
SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START = 1, 3
ERROR_CONTROL_VALUES = range(0, 4)
SPSVCINST_ASSOCSERVICE = 0x2
VERSION_PART_LIMIT = 0xFFFF
# The format's limits: a line of at most 4096 characters, a section name of at most 255.
LINE_LIMIT, SECTION_NAME_LIMIT = 4096, 255
TOKEN = re.compile(r"%([^%]*)%")


@dataclass
class Line:
    number: int
    key: str | None
    values: list[str]


@dataclass
class Section:
    name: str
    lines: list[Line] = field(default_factory=list)

    def entries(self, key):
        return [line for line in self.lines
                if line.key is not None and line.key.lower() == key.lower()]

    def value(self, key):
        found = self.entries(key)
        return found[0].values if found else None


class Inf:
    """An INF file read by the format's rules: sections (names without case; a name met twice
    continues its section), `key = value, value` entries and bare value lists, comments from a
    `;` outside quotes, lines joined by a final backslash, quoted strings with `""` for a quote,
    and %token% substitution from [Strings] (`%%` is a percent sign)."""

    def __init__(self, text: str):
        self.sections: dict[str, Section] = {}
        self.errors: list[str] = []
        section = None
        pending, pending_start = "", 0
        for number, raw in enumerate(text.split("\n"), 1):
            raw = raw.rstrip("\r")
            if len(raw) > LINE_LIMIT:
                self.errors.append(f"line {number} is longer than {LINE_LIMIT} characters")
            content = self._without_comment(raw, number)
            if pending:
                content = pending + content
                number = pending_start
            if content.rstrip().endswith("\\"):
                pending, pending_start = content.rstrip()[:-1], number
                continue
            pending = ""
            content = content.strip()
            if not content:
                continue
            if content.startswith("["):
                name = self._section_name(content, number)
                if name is not None:
                    section = self.sections.setdefault(name.lower(), Section(name))
                continue
            if section is None:
                self.errors.append(f"line {number} lies outside any section")
                continue
            section.lines.append(self._entry(content, number))
        if pending:
            self.errors.append(f"line {pending_start} is continued past the end of the file")

    def _without_comment(self, raw, number):
        quoted = False
        for index, char in enumerate(raw):
            if char == '"':
                quoted = not quoted
            elif char == ";" and not quoted:
                return raw[:index]
        if quoted:
            self.errors.append(f"line {number} has a quote that does not close")
        return raw

    def _section_name(self, content, number):
        end = content.find("]")
        name = content[1:end].strip() if end > 0 else ""
        if end < 0 or content[end + 1:].strip() or not name or len(name) > SECTION_NAME_LIMIT:
            self.errors.append(f"line {number} is not a section header: {content}")
            return None
        return name

    def _entry(self, content, number):
        key, rest = None, content
        quoted = False
        for index, char in enumerate(content):
            if char == '"':
                quoted = not quoted
            elif char == "=" and not quoted:
                key, rest = content[:index].strip(), content[index + 1:]
                if not key:
                    self.errors.append(f"line {number} has an empty key")
                break
        values, current, quoted = [], "", False
        index = 0
        while index < len(rest):
            char = rest[index]
            if char == '"':
                if quoted and rest[index + 1:index + 2] == '"':
                    current += '"'
                    index += 1
                else:
                    quoted = not quoted
            elif char == "," and not quoted:
                values.append(current.strip())
                current = ""
            else:
                current += char
            index += 1
        values.append(current.strip())
        return Line(number, key, values)

    def section(self, name):
        return self.sections.get(name.lower())

    def strings(self):
        strings = self.section("Strings")
        return {} if strings is None else {line.key.lower(): line.values[0]
                                           for line in strings.lines if line.key}

    def unresolved_tokens(self):
        """Each %token% outside [Strings] that names no string and is no directory ID."""
        strings = self.strings()
        unresolved = []
        for name, section in self.sections.items():
            if name == "strings" or name.startswith("strings."):
                continue
            for line in section.lines:
                for text in [line.key or ""] + line.values:
                    for token in TOKEN.findall(text):
                        if token and not token.isdigit() and token.lower() not in strings:
                            unresolved.append(f"%{token}% (line {line.number})")
        return unresolved

    def resolve(self, text):
        strings = self.strings()
        return TOKEN.sub(lambda m: "%" if not m.group(1) else
                         strings.get(m.group(1).lower(), m.group(0)), text)

    def decorated(self, name, architecture):
        """The section setup uses for name on an architecture: the most decorated one there."""
        for candidate in (f"{name}.NT{architecture}", f"{name}.NT", name):
            if self.section(candidate) is not None:
                return self.section(candidate)
        return None


def check_parse(checks, inf, raw):
    checks.expect(raw.isascii(), "the file is ASCII")
    checks.expect(not inf.errors, "the file parses", "; ".join(inf.errors))
    strings = inf.section("Strings")
    keys = [line.key.lower() for line in strings.lines if line.key] if strings else []
    checks.expect(strings is not None and len(keys) == len(set(keys)) and
                  all(line.key and len(line.values) == 1 for line in strings.lines),
                  "[Strings] names each string once, each a single value")
    unresolved = inf.unresolved_tokens()
    checks.expect(not unresolved, "every %token% names a string", ", ".join(unresolved))


def check_version(checks, inf, version):
    section = inf.section("Version")
    checks.expect(section is not None, "[Version] present")
    if section is None:
        return

    def value(key):
        return ",".join(section.value(key) or [])

    checks.expect(value("Signature").lower() == "$windows nt$", "Signature is $WINDOWS NT$",
                  value("Signature"))
    checks.expect(value("Class") == TAPE_CLASS and value("ClassGuid").upper() == TAPE_CLASS_GUID,
                  "the tape drive class", f"{value('Class')} {value('ClassGuid')}")
    provider = inf.resolve(value("Provider"))
    checks.expect(bool(provider) and "%" not in provider, "a provider named", provider)
    checks.expect(value("CatalogFile") == "zrt.cat", "the catalog named", value("CatalogFile"))
    checks.expect(value("PnpLockdown") == "1", "installed files locked down")
    stamp = section.value("DriverVer") or []
    date_ok = False
    if len(stamp) == 2:
        try:
            datetime.datetime.strptime(stamp[0], "%m/%d/%Y")
            date_ok = re.fullmatch(r"\d\d/\d\d/\d{4}", stamp[0]) is not None
        except ValueError:
            pass
    parts = stamp[1].split(".") if len(stamp) == 2 else []
    version_ok = (len(parts) == 4 and all(p.isdigit() and int(p) <= VERSION_PART_LIMIT
                                          for p in parts) and
                  [int(p) for p in parts[:3]] == [int(p) for p in version.split(".")])
    checks.expect(date_ok and version_ok, f"DriverVer carries a date and version {version}",
                  ",".join(stamp))


def models(checks, inf):
    """The models sections by architecture decoration: each a list of (install, hardware IDs)."""
    manufacturer = inf.section("Manufacturer")
    entries = manufacturer.lines if manufacturer else []
    checks.expect(len(entries) == 1 and entries[0].key is not None,
                  "one manufacturer", str(len(entries)))
    if len(entries) != 1 or entries[0].key is None:
        return {}
    name, *decorations = entries[0].values
    checks.expect(sorted(d.lower() for d in decorations) ==
                  sorted(d.lower() for d in ARCHITECTURES),
                  "models decorated for x64 and ARM64", ", ".join(decorations))
    found = {}
    for decoration in ARCHITECTURES:
        section = inf.section(f"{name}.{decoration}")
        checks.expect(section is not None and section.lines, f"[{name}.{decoration}] present")
        if section is None:
            continue
        rows = []
        for line in section.lines:
            described = line.key is not None and inf.resolve(line.key) != line.key
            checks.expect(described and len(line.values) >= 2,
                          f"model on line {line.number}: a described device, an install "
                          "section and hardware IDs")
            rows.append((line.values[0], line.values[1:]))
        found[decoration] = rows
    ids = {decoration: sorted(i.lower() for _, row in rows for i in row)
           for decoration, rows in found.items()}
    checks.expect(len({tuple(v) for v in ids.values()}) <= 1,
                  "both architectures claim the same devices")
    return found


def check_install(checks, inf, found):
    for decoration, rows in found.items():
        architecture = decoration[2:]
        for install_name in sorted({install for install, _ in rows}):
            where = f"{install_name} on {ARCHITECTURES[decoration]}"
            install = inf.decorated(install_name, architecture)
            checks.expect(install is not None, f"{where}: install section present")
            if install is None:
                continue
            copy = install.value("CopyFiles") or []
            listed = [line.values[0].lower() for name in copy if inf.section(name)
                      for line in inf.section(name).lines]
            checks.expect(listed == [IMAGE], f"{where}: copies {IMAGE} alone", ", ".join(listed))
            check_source(checks, inf, architecture, where)
            destinations = inf.section("DestinationDirs")
            target = None
            if destinations:
                target = (destinations.value(copy[0]) if copy and destinations.value(copy[0])
                          else destinations.value("DefaultDestDir"))
            checks.expect(target is not None and target[0] == DRIVERS_DIRID,
                          f"{where}: copied to the drivers folder (%{DRIVERS_DIRID}%)",
                          str(target))
            check_service(checks, inf, inf.section(install.name + ".Services"), where)


def check_source(checks, inf, architecture, where):
    files = None
    for candidate in (f"SourceDisksFiles.{architecture}", "SourceDisksFiles"):
        if inf.section(candidate):
            files = inf.section(candidate)
            break
    disk = files.value(IMAGE) if files else None
    disks = None
    for candidate in (f"SourceDisksNames.{architecture}", "SourceDisksNames"):
        if inf.section(candidate):
            disks = inf.section(candidate)
            break
    checks.expect(disk is not None and disks is not None and disks.value(disk[0]) is not None,
                  f"{where}: {IMAGE} is on a source disk named", str(disk))


def check_service(checks, inf, services, where):
    adds = services.entries("AddService") if services else []
    checks.expect(len(adds) == 1, f"{where}: one service added", str(len(adds)))
    if len(adds) != 1:
        return
    name, flags, section_name = (adds[0].values + ["", "", ""])[:3]
    checks.expect(name == SERVICE and int(flags or "0", 0) & SPSVCINST_ASSOCSERVICE,
                  f"{where}: the service {SERVICE} is the device's function driver",
                  ",".join(adds[0].values))
    service = inf.section(section_name)
    checks.expect(service is not None, f"{where}: service section [{section_name}] present")
    if service is None:
        return

    def number(key):
        return int((service.value(key) or ["-1"])[0], 0)

    checks.expect(number("ServiceType") == SERVICE_KERNEL_DRIVER and
                  number("StartType") == SERVICE_DEMAND_START and
                  number("ErrorControl") in ERROR_CONTROL_VALUES,
                  f"{where}: a kernel driver started on demand")
    binary = (service.value("ServiceBinary") or [""])[0]
    checks.expect(binary.lower() == f"%{DRIVERS_DIRID}%\\{IMAGE}",
                  f"{where}: the service runs the copied {IMAGE}", binary)
    display = inf.resolve((service.value("DisplayName") or [""])[0])
    checks.expect(bool(display) and "%" not in display, f"{where}: the service has a display name",
                  display)


# INQUIRY data of devices the tape class may meet: what the driver makes of each, and which of
# the INF's hardware IDs claim it. The INF names the product the driver names whole and, for
# the products the driver takes by their prefix, the vendor-wide ID; the driver then refuses,
# when the tape class asks it, what the vendor-wide ID also claims.
PRODUCT_ID = r"SCSI\SequentialKAVRO___ZRT_TAPE_ZRT____"
VENDOR_ID = r"SCSI\SequentialKAVRO___"
IDENTIFICATION = [
    # (case, type, vendor, product, accepted, claimed by)
    ("the product named whole", 1, b"KAVRO", b"ZRT TAPE ZRT", True, {PRODUCT_ID, VENDOR_ID}),
    ("the named product with more after its name", 1, b"KAVRO", b"ZRT TAPE ZRT 2", True,
     {VENDOR_ID}),
    ("a product of the prefix", 1, b"KAVRO", b"ZRT-2400", True, {VENDOR_ID}),
    ("the prefix alone", 1, b"KAVRO", b"ZRT-", True, {VENDOR_ID}),
    ("the vendor's drive of another name", 1, b"KAVRO", b"ZRT TAPE", False, {VENDOR_ID}),
    ("the vendor's drive without the dash", 1, b"KAVRO", b"ZRT 2400", False, {VENDOR_ID}),
    # The port writes a blank as an underscore, so these share the family's IDs; the driver
    # tells them apart.
    ("underscores for the product's blanks", 1, b"KAVRO", b"ZRT_TAPE_ZRT", False,
     {PRODUCT_ID, VENDOR_ID}),
    ("a NUL ending the vendor", 1, b"KAVRO\0", b"ZRT-2400", False, {VENDOR_ID}),
    # IDs are compared without case; the driver compares bytes.
    ("the vendor in small letters", 1, b"kavro", b"ZRT-1", False, {VENDOR_ID}),
    # A vendor field with more than blanks after the name has IDs of its own, which no INF can
    # list whole; the family's drives report the name padded with blanks.
    ("letters after the vendor's blank", 1, b"KAVRO XY", b"ZRT-9", True, set()),
    ("another vendor", 1, b"OTHER", b"ZRT-2400", False, set()),
    # The tape class serves sequential devices alone, and the INF claims no other type.
    ("a disk of the vendor's name", 0, b"KAVRO", b"ZRT-2400", True, set()),
]
REVISION = b"0100"
# The port's IDs of the drive, from the platform's rule, as a pin on scsi_ids.
PINNED_HARDWARE_IDS = [r"SCSI\SequentialKAVRO___ZRT_TAPE_ZRT____0100", PRODUCT_ID, VENDOR_ID,
                       r"SCSI\KAVRO___ZRT_TAPE_ZRT____0", r"KAVRO___ZRT_TAPE_ZRT____0",
                       "GenSequential"]


def inquiry_data(device_type, vendor, product):
    data = bytearray(36)
    data[0] = device_type
    data[8:16] = scsi_ids.padded(vendor, scsi_ids.VENDOR_LENGTH)
    data[16:32] = scsi_ids.padded(product, scsi_ids.PRODUCT_LENGTH)
    data[32:36] = REVISION
    return bytes(data)


def check_identification(checks, found, verdict_program):
    checks.expect(scsi_ids.hardware_ids(1, b"KAVRO   ", b"ZRT TAPE ZRT    ", REVISION) ==
                  PINNED_HARDWARE_IDS, "the port's hardware IDs of the drive")
    answers = subprocess.run([verdict_program], check=True, capture_output=True, text=True,
                             input="".join(inquiry_data(t, v, p).hex() + "\n"
                                           for _, t, v, p, _, _ in IDENTIFICATION)).stdout
    for (case, device_type, vendor, product, accepted, claimed_by), answer in zip(
            IDENTIFICATION, answers.splitlines(), strict=True):
        expected_answer = "accepts 1" if accepted else "refuses 0"
        checks.expect(answer == expected_answer,
                      f"{case}: the driver {expected_answer.split()[0]}", answer)
        ids = (scsi_ids.hardware_ids(device_type, scsi_ids.padded(vendor, 8),
                                     scsi_ids.padded(product, 16), REVISION) +
               scsi_ids.compatible_ids(device_type))
        for decoration, rows in found.items():
            claimed = {i.lower(): i for _, row in rows for i in row}
            matched = {claimed[i.lower()] for i in ids if i.lower() in claimed}
            checks.expect(matched == claimed_by, f"{case}: the INF claims it on "
                          f"{ARCHITECTURES[decoration]} by {sorted(claimed_by) or 'nothing'}",
                          "" if matched == claimed_by else sorted(matched) or "nothing")


def check(path, version, verdict_program):
    with open(path, "rb") as file:
        raw = file.read()
    inf = Inf(raw.decode("ascii", errors="replace"))
    checks = Checks()
    check_parse(checks, inf, raw)
    check_version(checks, inf, version)
    found = models(checks, inf)
    check_install(checks, inf, found)
    check_identification(checks, found, verdict_program)
    return checks


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    return check(*argv[1:]).exit_status(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
