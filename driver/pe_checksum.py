#!/usr/bin/python3
"""Writes the PE image checksum into the optional header of each image named.

The platform's loader verifies a driver's checksum; the linker leaves it 0. The checksum is
the PE format's own: the image's 16-bit little-endian words summed with the carries folded
back in, the checksum field itself counted as zero, plus the length of the file in bytes.
"""
import struct
import sys

DOS_SIGNATURE = b"MZ"
PE_SIGNATURE = b"PE\0\0"
PE_OFFSET_FIELD = 0x3C
# The checksum follows the 4-byte signature, the 20-byte file header and 64 bytes of the
# optional header; it sits there in both the PE32 and the PE32+ layout.
CHECKSUM_OFFSET_IN_HEADERS = 4 + 20 + 64


def checksum_offset(image: bytes) -> int:
    if image[:2] != DOS_SIGNATURE or len(image) < PE_OFFSET_FIELD + 4:
        raise ValueError("not a PE image (no DOS header)")
    (pe_offset,) = struct.unpack_from("<I", image, PE_OFFSET_FIELD)
    if image[pe_offset:pe_offset + 4] != PE_SIGNATURE:
        raise ValueError("not a PE image (no PE signature)")
    offset = pe_offset + CHECKSUM_OFFSET_IN_HEADERS
    if offset + 4 > len(image):
        raise ValueError("PE headers cut short")
    return offset


def pe_checksum(image: bytes, field: int) -> int:
    padded = image + b"\0" * (len(image) % 2)
    total = 0
    for index, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if field <= 2 * index < field + 4:
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main(paths: list[str]) -> int:
    if not paths:
        print("usage: pe_checksum.py IMAGE...", file=sys.stderr)
        return 2
    for path in paths:
        with open(path, "rb") as file:
            image = bytearray(file.read())
        try:
            field = checksum_offset(image)
        except ValueError as error:
            print(f"{path}: {error}", file=sys.stderr)
            return 1
        struct.pack_into("<I", image, field, pe_checksum(bytes(image), field))
        with open(path, "r+b") as file:
            file.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
