"""The identifiers the platform's SCSI port gives a device, made from its INQUIRY data.

A device's hardware IDs, most specific first, and its compatible IDs, where t is the name of
its peripheral device type, v the vendor identification (8 bytes), p the product
identification (16), r the revision level (4) and g the type's generic name:

    SCSI\\t v p r    SCSI\\t v p    SCSI\\t v    SCSI\\v p r[0]    v p r[0]    g
    compatible:  SCSI\\t    SCSI\\RAW

Each field keeps its full width; a blank, a control character, a byte above 0x7F and a comma
each become an underscore. An installation file claims a device when one of its models' IDs
equals one of these, letters compared without case.
"""

# Peripheral device types of the devices the checks speak of: the tape drive, and a disk that
# reports a tape drive's vendor and product.
TYPE_NAMES = {0x00: ("Disk", "GenDisk"), 0x01: ("Sequential", "GenSequential")}
SEQUENTIAL = 0x01
VENDOR_LENGTH, PRODUCT_LENGTH, REVISION_LENGTH = 8, 16, 4
BLANK = 0x20


def id_field(raw: bytes) -> str:
    return "".join("_" if byte <= BLANK or byte > 0x7F or byte == ord(",") else chr(byte)
                   for byte in raw)


def padded(raw: bytes, length: int) -> bytes:
    """An INQUIRY field holding raw, left-aligned and padded with blanks as the standard has it."""
    if len(raw) > length:
        raise ValueError(f"{raw!r} is longer than its {length}-byte field")
    return raw + bytes([BLANK]) * (length - len(raw))


def device_type_id(device_type: int, vendor: bytes, product: bytes = b"") -> str:
    """SCSI\\t v, or with a product SCSI\\t v p: the forms an installation file names a device
    family or a product by."""
    name = TYPE_NAMES[device_type][0]
    return f"SCSI\\{name}{id_field(vendor)}" + (id_field(product) if product else "")


def hardware_ids(device_type: int, vendor: bytes, product: bytes, revision: bytes) -> list[str]:
    if (len(vendor), len(product), len(revision)) != (VENDOR_LENGTH, PRODUCT_LENGTH,
                                                       REVISION_LENGTH):
        raise ValueError("INQUIRY fields of the wrong width")
    name, generic = TYPE_NAMES[device_type]
    v, p, r = id_field(vendor), id_field(product), id_field(revision)
    return [f"SCSI\\{name}{v}{p}{r}", f"SCSI\\{name}{v}{p}", f"SCSI\\{name}{v}",
            f"SCSI\\{v}{p}{r[0]}", f"{v}{p}{r[0]}", generic]


def compatible_ids(device_type: int) -> list[str]:
    return [f"SCSI\\{TYPE_NAMES[device_type][0]}", "SCSI\\RAW"]
