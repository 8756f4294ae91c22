#!/usr/bin/env python3
"""Release helpers for the uninstaller's program file.

  pe_release.py checksum FILE          fills in the PE checksum field (in place)
  pe_release.py diff A B               exit 0 when the files are byte-identical; otherwise
                                       lists where they differ (header field or section,
                                       offset) and exits 1
  pe_release.py signed-diff UNSIGNED SIGNED
                                       exit 0 when SIGNED is UNSIGNED with an Authenticode
                                       signature appended and nothing else changed but the
                                       checksum and the certificate table entry; otherwise
                                       says what else differs and exits 1
"""
import struct
import sys

CERTIFICATE_TABLE = 4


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
        self.checksum_at = self.optional + 64
        self.directories_at = self.optional + (96 if magic == 0x10B else 112)
        self.headers_end = self.optional + optional_size + 40 * sections
        self.sections = []
        for i in range(sections):
            name, _, _, size, raw = struct.unpack_from("<8sIIII", data, self.optional + optional_size + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"), raw, size))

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
