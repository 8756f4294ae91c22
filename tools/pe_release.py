#!/usr/bin/env python3
"""Release helpers for the uninstaller's program file.

  pe_release.py checksum FILE          fills in the PE checksum field (in place)
  pe_release.py load-config FILE MAP   points data directory 10 (the load-configuration
                                       directory) at the _load_config_used structure that the
                                       GNU ld link map MAP places, and fills in the checksum
                                       (in place); fails when the map does not name it once,
                                       when it lies outside the sections' file data, or when
                                       the directory already points elsewhere
  pe_release.py diff A B               exit 0 when the files are byte-identical; otherwise
                                       lists where they differ (header field or section,
                                       offset) and exits 1
  pe_release.py signed-diff UNSIGNED SIGNED
                                       exit 0 when SIGNED is UNSIGNED with an Authenticode
                                       signature appended and nothing else changed but the
                                       checksum and the certificate table entry; otherwise
                                       says what else differs and exits 1
"""
import re
import struct
import sys

CERTIFICATE_TABLE = 4
LOAD_CONFIG_TABLE = 10
# Bounds for the structure's Size field (its first): the 64 bytes of the oldest x86 layout, a
# page; a value outside them means the map led to something else.
LOAD_CONFIG_MIN_SIZE = 0x40
LOAD_CONFIG_MAX_SIZE = 0x1000


class Layout:
    """Where the header fields and sections of a PE file are."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections = struct.unpack_from("<H", data, self.pe + 6)[0]
        self.timestamp_at = self.pe + 8
        optional_size = struct.unpack_from("<H", data, self.pe + 20)[0]
        self.optional = self.pe + 24
        magic = struct.unpack_from("<H", data, self.optional)[0]
        if magic == 0x10B:
            self.image_base = struct.unpack_from("<I", data, self.optional + 28)[0]
        else:
            self.image_base = struct.unpack_from("<Q", data, self.optional + 24)[0]
        self.machine = struct.unpack_from("<H", data, self.pe + 4)[0]
        self.checksum_at = self.optional + 64
        self.directories_at = self.optional + (96 if magic == 0x10B else 112)
        self.headers_end = self.optional + optional_size + 40 * sections
        self.sections = []
        self.mapped = []
        for i in range(sections):
            name, vsize, vaddr, size, raw = struct.unpack_from("<8sIIII", data, self.optional + optional_size + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"), raw, size))
            # Only bytes both in the file and in the section's virtual size reach memory.
            self.mapped.append((vaddr, min(vsize, size) if vsize else size, raw))

    def file_offset(self, rva, length):
        """The file offset of length bytes at rva when a section's file data holds them all, else None."""
        for vaddr, size, raw in self.mapped:
            if vaddr <= rva and rva + length <= vaddr + size:
                return rva - vaddr + raw
        return None

    def certificate_entry_at(self):
        return self.directories_at + 8 * CERTIFICATE_TABLE

    def where(self, offset):
        """A reader's name for a file offset: a header field or a section and the offset in it."""
        if self.timestamp_at <= offset < self.timestamp_at + 4:
            return "COFF header: time stamp"
        if self.checksum_at <= offset < self.checksum_at + 4:
            return "optional header: checksum"
        if self.directories_at <= offset < self.directories_at + 128:
            return "optional header: data directory %d" % ((offset - self.directories_at) // 8)
        if offset < self.headers_end:
            return "headers +0x%x" % offset
        for name, raw, size in self.sections:
            if raw <= offset < raw + size:
                return "section %s +0x%x" % (name, offset - raw)
        return "outside the sections (overlay)"


def checksum(data, checksum_at):
    """The PE image checksum: 16-bit one's-complement-style sum with the field as zero, plus the length."""
    padded = data[:checksum_at] + b"\0\0\0\0" + data[checksum_at + 4:]
    if len(padded) % 2:
        padded += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def stored_checksum(data):
    layout = Layout(data)
    return struct.unpack_from("<I", data, layout.checksum_at)[0], checksum(data, layout.checksum_at)


def fill_checksum(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    layout = Layout(data)
    struct.pack_into("<I", data, layout.checksum_at, checksum(bytes(data), layout.checksum_at))
    with open(path, "wb") as f:
        f.write(data)


def map_symbol_address(map_text, symbol, leading_char=""):
    """The address that a GNU ld link map gives symbol; ValueError unless it names it exactly once.

    On a target whose symbols carry leading_char, ld's map shows them without it unless the link
    has --no-demangle; either form is taken."""
    name = "(?:%s)?%s" % (re.escape(leading_char), re.escape(symbol)) if leading_char else re.escape(symbol)
    found = re.findall(r"^\s+0x([0-9a-fA-F]+)\s+%s\s*$" % name, map_text, re.MULTILINE)
    if len(found) != 1:
        raise ValueError("the link map names %s %d times, expected once" % (symbol, len(found)))
    return int(found[0], 16)


def set_load_config(path, map_path):
    """Points data directory 10 at _load_config_used (size from its Size field); the checksum follows."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    with open(map_path, encoding="utf-8", errors="replace") as f:
        map_text = f.read()
    layout = Layout(data)
    symbol = "_load_config_used"
    # i686 symbols carry a leading underscore.
    address = map_symbol_address(map_text, symbol, "_" if layout.machine == 0x14C else "")
    rva = address - layout.image_base
    at = layout.file_offset(rva, 4) if 0 < rva < 1 << 32 else None
    if at is None:
        raise ValueError("%s at 0x%x is not in a section's file data" % (symbol, address))
    size = struct.unpack_from("<I", data, at)[0]
    if not LOAD_CONFIG_MIN_SIZE <= size <= LOAD_CONFIG_MAX_SIZE or layout.file_offset(rva, size) is None:
        raise ValueError("%s at RVA 0x%x: Size field %d is not a load-configuration size inside "
                         "the section's file data" % (symbol, rva, size))
    entry_at = layout.directories_at + 8 * LOAD_CONFIG_TABLE
    present = struct.unpack_from("<II", data, entry_at)
    if present not in ((0, 0), (rva, size)):
        raise ValueError("data directory 10 already holds (0x%x, %d), not (0x%x, %d)" % (present + (rva, size)))
    struct.pack_into("<II", data, entry_at, rva, size)
    struct.pack_into("<I", data, layout.checksum_at, checksum(bytes(data), layout.checksum_at))
    with open(path, "wb") as f:
        f.write(data)


def differing_ranges(a, b, limit=20):
    """(start, end) ranges of offsets where two byte strings differ, at most limit of them."""
    ranges = []
    i, common = 0, min(len(a), len(b))
    while i < common and len(ranges) < limit:
        if a[i] != b[i]:
            start = i
            while i < common and a[i] != b[i]:
                i += 1
            ranges.append((start, i))
        else:
            i += 1
    return ranges


def describe(a, b, layout, ignore=()):
    """Lines naming each difference of a and b (offsets in ignore are not differences)."""
    lines = []
    for start, end in differing_ranges(a, b):
        if all(offset in ignore for offset in range(start, end)):
            continue
        lines.append("  0x%08x-0x%08x (%d bytes): %s" % (start, end - 1, end - start, layout.where(start)))
    return lines


def diff(path_a, path_b):
    a, b = read(path_a), read(path_b)
    if a == b:
        print("identical: %d bytes" % len(a))
        return 0
    print("%s and %s differ" % (path_a, path_b))
    if len(a) != len(b):
        print("  sizes: %d and %d bytes" % (len(a), len(b)))
    for line in describe(a, b, Layout(a)):
        print(line)
    return 1


def signed_diff(unsigned_path, signed_path):
    unsigned, signed = read(unsigned_path), read(signed_path)
    layout = Layout(unsigned)
    problems = []
    entry_at = layout.certificate_entry_at()
    address, size = struct.unpack_from("<II", signed, entry_at)
    if struct.unpack_from("<II", unsigned, entry_at) != (0, 0):
        problems.append("the unsigned file already has a certificate table")
    if size == 0 or address < len(unsigned) or address + size != len(signed):
        problems.append("the certificate table (0x%x, %d bytes) is not appended at the end" % (address, size))
    elif any(signed[len(unsigned):address]):
        problems.append("the bytes between the image and the signature are not padding")
    ignore = set(range(layout.checksum_at, layout.checksum_at + 4)) | set(range(entry_at, entry_at + 8))
    problems += describe(unsigned, signed[:len(unsigned)], layout, ignore)
    stored, computed = stored_checksum(signed)
    if stored != computed:
        problems.append("the signed file's checksum is 0x%08x, not 0x%08x" % (stored, computed))
    if problems:
        print("%s is not %s plus a signature:" % (signed_path, unsigned_path))
        for line in problems:
            print(line if line.startswith("  ") else "  " + line)
        return 1
    print("only the signature differs: %d bytes of certificate table appended" % size)
    return 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    if len(argv) == 3 and argv[1] == "checksum":
        fill_checksum(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "load-config":
        set_load_config(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "diff":
        return diff(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "signed-diff":
        return signed_diff(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError, struct.error) as error:
        sys.stderr.write("pe_release.py: %s\n" % error)
        sys.exit(2)
