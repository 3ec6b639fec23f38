#!/usr/bin/python3
"""Checks a driver image the way the platform's loader would take it.

Usage: check_image.py x64|arm64 IMAGE MAP REBASED_IMAGE [STACK_USAGE_DIR]

IMAGE is zrt.sys, MAP the linker's map of it, REBASED_IMAGE the same objects linked at another
base address, STACK_USAGE_DIR where the compiler wrote each object's stack use (.su). Each
check prints one line; the exit status is 1 if any failed.
"""
import glob
import os
import re
import shutil
import struct
import subprocess
import sys

import pefile

MACHINES = {"x64": 0x8664, "arm64": 0xAA64}
HOST_MODULE = "TAPE.SYS"
HOST_OPERATIONS = {"TapeClassInitialize", "TapeClassAllocateSrbBuffer", "TapeClassZeroMemory",
                   "TapeClassCompareMemory"}
SUBSYSTEM_NATIVE = 1
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_DIR64 = 10
# x64 UNWIND_INFO byte 0: version in bits 0 to 2, flags (handlers, chaining) in bits 3 to 7.
X64_UNWIND_HANDLER_FLAGS = 0x03
# ARM64 .pdata: bits 0 and 1 of the second word are 0 when it points to .xdata, whose header
# has the X bit (an exception handler follows) at bit 20.
ARM64_PACKED_UNWIND_MASK = 0x3
ARM64_XDATA_HANDLER_BIT = 1 << 20
# The most stack one routine of the driver may take, as in its other kernel-style builds.
STACK_LIMIT = 256
# x18 is the platform's register on ARM64 (its thread or processor block): the driver's code
# must neither read nor write it, as the loader test's AArch64 host relies on.
ARM64_PLATFORM_REGISTER = re.compile(r"\b[xw]18\b")
DISASSEMBLERS = ("llvm-objdump", "llvm-objdump-14")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+\S")
MAP_SYMBOL = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\s")


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, condition, what, detail=""):
        print(("ok    " if condition else "FAIL  ") + what + (f": {detail}" if detail else ""))
        if not condition:
            self.failures += 1

    def exit_status(self, subject):
        """Says how the checks of subject went; 1 if any failed."""
        if self.failures:
            print(f"{self.failures} check(s) failed")
            return 1
        print(f"{subject}: all checks passed")
        return 0


def map_symbols(path):
    symbols = {}
    with open(path) as file:
        for line in file:
            if match := MAP_SYMBOL.match(line):
                symbols[match.group(1)] = int(match.group(2), 16)
    return symbols


def section_of(pe, rva):
    for section in pe.sections:
        if section.VirtualAddress <= rva < section.VirtualAddress + section.Misc_VirtualSize:
            return section
    return None


def check_headers(checks, pe, arch, symbols):
    machine = pe.FILE_HEADER.Machine
    checks.expect(machine == MACHINES[arch], f"machine type {arch}", hex(machine))
    characteristics = pe.FILE_HEADER.Characteristics
    checks.expect(characteristics & IMAGE_FILE_EXECUTABLE_IMAGE and
                  not characteristics & IMAGE_FILE_DLL and
                  not characteristics & IMAGE_FILE_RELOCS_STRIPPED,
                  "an executable image, not a DLL, relocatable", hex(characteristics))
    checks.expect(pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, "PE32+")
    subsystem = pe.OPTIONAL_HEADER.Subsystem
    checks.expect(subsystem == SUBSYSTEM_NATIVE, "native subsystem", str(subsystem))
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    driver_entry = symbols.get("DriverEntry")
    expected = None if driver_entry is None else driver_entry - pe.OPTIONAL_HEADER.ImageBase
    checks.expect(expected is not None and entry == expected, "entry point is DriverEntry",
                  f"entry RVA {entry:#x}, DriverEntry at "
                  + ("nothing" if expected is None else f"{expected:#x}"))


def check_imports(checks, pe):
    imports = getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
    modules = [entry.dll.decode() for entry in imports]
    checks.expect(modules == [HOST_MODULE], f"imports only from {HOST_MODULE}", ", ".join(modules))
    names = [symbol.name.decode() if symbol.name else f"ordinal {symbol.ordinal}"
             for entry in imports for symbol in entry.imports]
    checks.expect(sorted(names) == sorted(HOST_OPERATIONS),
                  "imports exactly the four host operations", ", ".join(names))
    checks.expect(not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT") and
                  not hasattr(pe, "DIRECTORY_ENTRY_BOUND_IMPORT"),
                  "no delayed or bound imports")


def check_sections(checks, pe):
    writable = [section.Name.rstrip(b"\0").decode() for section in pe.sections
                if section.Characteristics & IMAGE_SCN_MEM_WRITE]
    checks.expect(not writable, "no writable section", ", ".join(writable))
    executable = [section for section in pe.sections
                  if section.Characteristics & IMAGE_SCN_MEM_EXECUTE]
    checks.expect(len(executable) == 1, "one section of code")
    tls = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]]
    checks.expect(tls.Size == 0, "no thread-local data")


def check_checksum(checks, pe):
    stored = pe.OPTIONAL_HEADER.CheckSum
    computed = pe.generate_checksum()
    checks.expect(stored != 0 and stored == computed, "PE checksum",
                  f"stored {stored:#010x}, computed {computed:#010x}")


def relocated_slots(pe):
    """RVAs of the 64-bit slots the loader rewrites, and any entry of another type."""
    slots, others = [], []
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in block.entries:
            if entry.type == IMAGE_REL_BASED_DIR64:
                slots.append(entry.rva)
            elif entry.type != IMAGE_REL_BASED_ABSOLUTE:
                others.append((entry.rva, entry.type))
    return slots, others


def check_relocations(checks, pe, rebased):
    """Every byte that differs between two links at different bases is an absolute address, and
    each must be one the base relocations name; each relocation must name one."""
    layout = [(s.Name, s.VirtualAddress, s.SizeOfRawData) for s in pe.sections]
    checks.expect(layout == [(s.Name, s.VirtualAddress, s.SizeOfRawData) for s in rebased.sections],
                  "the rebased link has the same sections")
    delta = rebased.OPTIONAL_HEADER.ImageBase - pe.OPTIONAL_HEADER.ImageBase
    slots, others = relocated_slots(pe)
    checks.expect(not others, "base relocations are all 64-bit addresses", str(others))
    wrong = []
    covered = set()
    for rva in slots:
        value = pe.get_qword_at_rva(rva)
        moved = rebased.get_qword_at_rva(rva)
        if value is None or moved is None or moved - value != delta:
            wrong.append(rva)
        covered.update(range(rva, rva + 8))
    checks.expect(not wrong, "each base relocation names an absolute address",
                  ", ".join(f"{rva:#x}" for rva in wrong))
    unrelocated = []
    for section, moved in zip(pe.sections, rebased.sections):
        ours, theirs = section.get_data(), moved.get_data()
        for offset, (a, b) in enumerate(zip(ours, theirs)):
            if a != b and section.VirtualAddress + offset not in covered:
                unrelocated.append(section.VirtualAddress + offset)
    checks.expect(not unrelocated, "every absolute address has a base relocation",
                  ", ".join(f"{rva:#x}" for rva in unrelocated[:8]))
    print(f"      {len(slots)} base relocation(s)")


def check_function_tables(checks, pe, arch):
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXCEPTION"]]
    entry_size = 12 if arch == "x64" else 8
    count = directory.Size // entry_size
    checks.expect(count > 0, "function tables present", f"{count} function(s)")
    data = pe.get_data(directory.VirtualAddress, directory.Size)
    code = [s for s in pe.sections if s.Characteristics & IMAGE_SCN_MEM_EXECUTE]
    outside, handlers, previous_end = [], [], 0
    for index in range(count):
        if arch == "x64":
            begin, end, unwind = struct.unpack_from("<III", data, index * entry_size)
            flags = pe.get_data(unwind, 1)[0] >> 3
            if flags & X64_UNWIND_HANDLER_FLAGS:
                handlers.append(begin)
        else:
            begin, unwind = struct.unpack_from("<II", data, index * entry_size)
            end = begin + 4
            if unwind & ARM64_PACKED_UNWIND_MASK == 0:
                (header,) = struct.unpack_from("<I", pe.get_data(unwind, 4))
                if header & ARM64_XDATA_HANDLER_BIT:
                    handlers.append(begin)
        if not code or section_of(pe, begin) is not code[0] or begin < previous_end:
            outside.append(begin)
        previous_end = end
    checks.expect(not outside, "function tables lie in the code, in order",
                  ", ".join(f"{rva:#x}" for rva in outside))
    checks.expect(not handlers, "no function names an exception handler",
                  ", ".join(f"{rva:#x}" for rva in handlers))


def check_platform_register(checks, image):
    tool = next(filter(None, map(shutil.which, DISASSEMBLERS)), None)
    checks.expect(tool is not None, "a disassembler found", " or ".join(DISASSEMBLERS))
    if tool is None:
        return
    listing = subprocess.run([tool, "-d", "--no-show-raw-insn", image], check=True,
                             capture_output=True, text=True).stdout
    instructions = [line for line in listing.splitlines() if INSTRUCTION.match(line)]
    naming = [line.strip() for line in instructions if ARM64_PLATFORM_REGISTER.search(line)]
    checks.expect(bool(instructions) and not naming, "no instruction names x18",
                  f"{len(instructions)} instructions" + (f"; {naming[:4]}" if naming else ""))


def check_stack_usage(checks, directory):
    """Each routine's frame, as the compiler for the platform's target laid it out."""
    frames = []
    for path in sorted(glob.glob(os.path.join(directory, "*.su"))):
        with open(path) as file:
            for line in file:
                where, size, kind = line.rstrip("\n").split("\t")
                frames.append((int(size), kind, where.rsplit(":", 1)[-1]))
    checks.expect(bool(frames), "stack use measured", f"{len(frames)} routine(s)")
    unbounded = [name for _, kind, name in frames if kind != "static"]
    checks.expect(not unbounded, "every frame of a fixed size", ", ".join(unbounded))
    largest = max(frames, default=(0, "", ""))
    checks.expect(largest[0] <= STACK_LIMIT, f"no frame above {STACK_LIMIT} bytes",
                  f"largest {largest[0]} bytes ({largest[2]})")


def main(argv):
    if len(argv) not in (5, 6) or argv[1] not in MACHINES:
        print(__doc__, file=sys.stderr)
        return 2
    arch, image, map_path, rebased_path = argv[1:5]
    pe = pefile.PE(image)
    rebased = pefile.PE(rebased_path)
    checks = Checks()
    check_headers(checks, pe, arch, map_symbols(map_path))
    check_imports(checks, pe)
    check_sections(checks, pe)
    check_checksum(checks, pe)
    check_relocations(checks, pe, rebased)
    check_function_tables(checks, pe, arch)
    if arch == "arm64":
        check_platform_register(checks, image)
    if len(argv) == 6:
        check_stack_usage(checks, argv[5])
    with open(image, "rb") as file:
        size = len(file.read())
    print(f"      {image}: {size} bytes")
    return checks.exit_status(f"{arch} image")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
