#!/usr/bin/env python3
"""Checks the uninstaller's program file: machine, GUI subsystem, only known DLLs imported,
one resource, the manifest asking for asInvoker without uiAccess, no link time stamp, a
correct PE checksum, the hardening that Windows binary analysers look for (a relocatable image
with its relocations, NX_COMPAT, HIGH_ENTROPY_VA on x86_64, TERMINAL_SERVER_AWARE, subsystem
version 6.1 or later, stack protection), a load-configuration directory whose
DependentLoadFlags are LOAD_LIBRARY_SEARCH_SYSTEM32, and none of the texts given with
--no-text (for example the fault-injection build's plan variable, or the build's own
folders)."""
import argparse
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from pe_release import Layout, checksum  # noqa: E402

MACHINES = {"i386": 0x14C, "amd64": 0x8664}
# The known DLLs of Windows 7 and later: the loader takes them from the system folder only,
# so a DLL of that name beside the program is never loaded in their place.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "gdi32.dll", "imagehlp.dll", "imm32.dll",
    "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll",
    "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll",
    "shlwapi.dll", "urlmon.dll", "user32.dll", "wininet.dll", "wldap32.dll", "ws2_32.dll",
    # Not in the KnownDLLs list, but mapped into every process by the kernel before the program
    # runs, so the loader never looks for it beside the program.
    "ntdll.dll",
}
RT_MANIFEST = 24
RELOCS_STRIPPED = 0x0001
HIGH_ENTROPY_VA = 0x0020
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
TERMINAL_SERVER_AWARE = 0x8000
MIN_SUBSYSTEM_VERSION = (6, 1)
# The C runtime's handler of a failed stack-protector check, which protected code calls.
STACK_PROTECTOR_TEXT = b"stack smashing detected"
LOAD_CONFIG_TABLE = 10
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
# Offsets in IMAGE_LOAD_CONFIG_DIRECTORY32/64 of the fields checked here.
LOAD_CONFIG_FIELDS = {
    "i386": {"DependentLoadFlags": 0x36, "SecurityCookie": 0x3C, "SEHandlerTable": 0x40,
             "SEHandlerCount": 0x44},
    "amd64": {"DependentLoadFlags": 0x4E, "SecurityCookie": 0x58},
}
# An x86 loader also takes a directory size of 64 for a larger structure (the Windows XP
# convention); otherwise the directory's size and the structure's Size field must be equal.
X86_LEGACY_LOAD_CONFIG_SIZE = 64
LOAD_CONFIG_PROBLEM = "load configuration: "


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.subsystem_version = struct.unpack_from("<HH", data, optional + 48)
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
        directories = optional + (96 if self.magic == 0x10B else 112)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        if self.magic == 0x10B:
            self.image_base = struct.unpack_from("<I", data, optional + 28)[0]
        else:
            self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
        self.sections = []
        self.section_sizes = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, vaddr, rsize, raddr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0"), vaddr, max(vsize, rsize), raddr))
            self.section_sizes.append((name.rstrip(b"\0"), vaddr, vsize, rsize, raddr))

    def file_offset(self, rva, length):
        """The file offset of length bytes at rva that a section's file data holds, else None."""
        for _, vaddr, vsize, rsize, raddr in self.section_sizes:
            end = vaddr + (min(vsize, rsize) if vsize else rsize)
            if vaddr <= rva and rva + length <= end:
                return rva - vaddr + raddr
        return None

    def in_sections(self, rva, length):
        """Whether length bytes at rva lie inside one section of the loaded image."""
        return any(vaddr <= rva and rva + length <= vaddr + size
                   for _, vaddr, size, _ in self.sections)

    def offset(self, rva):
        for _, vaddr, size, raddr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raddr
        raise ValueError("address %#x outside every section" % rva)

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self):
        rva, _ = self.directories[1]
        dlls = []
        position = self.offset(rva) if rva else None
        while position is not None:
            name_rva = struct.unpack_from("<IIIII", self.data, position)[3]
            if name_rva == 0:
                break
            dlls.append(self.cstring(name_rva).lower())
            position += 20
        return dlls

    def resources(self):
        """(type, name, language, bytes) for every resource leaf."""
        rva, _ = self.directories[2]
        if not rva:
            return []
        base = self.offset(rva)
        found = []

        def walk(directory, path):
            named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + [ident])
                else:
                    data_rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(data_rva)
                    found.append((*path, ident, self.data[start:start + size]))

        walk(0, [])
        return found


def hardening_problems(pe, machine):
    problems = []
    wanted = {DYNAMIC_BASE: "DYNAMIC_BASE", NX_COMPAT: "NX_COMPAT",
              TERMINAL_SERVER_AWARE: "TERMINAL_SERVER_AWARE"}
    if machine == "amd64":
        wanted[HIGH_ENTROPY_VA] = "HIGH_ENTROPY_VA"
    for flag, name in sorted(wanted.items()):
        if not pe.dll_characteristics & flag:
            problems.append("DllCharacteristics %#x lack %s" % (pe.dll_characteristics, name))
    if pe.characteristics & RELOCS_STRIPPED or pe.directories[5][1] == 0:
        problems.append("no base relocations: the image cannot be placed at a random address")
    if tuple(pe.subsystem_version) < MIN_SUBSYSTEM_VERSION:
        problems.append("subsystem version %d.%d, expected %d.%d or later"
                        % (pe.subsystem_version + MIN_SUBSYSTEM_VERSION))
    if STACK_PROTECTOR_TEXT not in pe.data:
        problems.append("no stack protection (no stack-protector failure handler)")
    return problems


def load_config_problems(pe, machine):
    """What keeps the loader from reading DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32."""
    rva, size = pe.directories[LOAD_CONFIG_TABLE]
    if rva == 0 and size == 0:
        return [LOAD_CONFIG_PROBLEM + "no load-configuration directory (data directory 10 is empty)"]
    at = pe.file_offset(rva, max(size, 4))
    if at is None:
        return [LOAD_CONFIG_PROBLEM + "directory at RVA %#x (%d bytes) is not inside a section's "
                "file data" % (rva, size)]
    declared = struct.unpack_from("<I", pe.data, at)[0]
    legacy = machine == "i386" and size == X86_LEGACY_LOAD_CONFIG_SIZE
    if declared != size and not (legacy and declared >= size):
        return [LOAD_CONFIG_PROBLEM + "the structure's Size field is %d, the data directory says "
                "%d: Windows ignores the directory" % (declared, size)]
    if pe.file_offset(rva, declared) is None:
        return [LOAD_CONFIG_PROBLEM + "the structure's %d bytes at RVA %#x run past its section's "
                "file data" % (declared, rva)]
    fields = LOAD_CONFIG_FIELDS[machine]
    pointer = "<I" if machine == "i386" else "<Q"
    pointer_size = struct.calcsize(pointer)

    def field(name, form):
        offset = fields[name]
        if offset + struct.calcsize(form) > declared:
            return None
        return struct.unpack_from(form, pe.data, at + offset)[0]

    problems = []
    flags = field("DependentLoadFlags", "<H")
    if flags is None:
        problems.append("the structure's %d bytes end before DependentLoadFlags" % declared)
    elif flags != LOAD_LIBRARY_SEARCH_SYSTEM32:
        problems.append("DependentLoadFlags %#x, expected %#x (LOAD_LIBRARY_SEARCH_SYSTEM32)"
                        % (flags, LOAD_LIBRARY_SEARCH_SYSTEM32))
    # The loader writes a random value into the cookie a directory names: it must be the image's.
    cookie = field("SecurityCookie", pointer)
    if cookie and not pe.in_sections(cookie - pe.image_base, pointer_size):
        problems.append("SecurityCookie %#x is not an address in the image's sections" % cookie)
    # An x86 SafeSEH table, when there is one, lists the handlers the image may use.
    if "SEHandlerTable" in fields:
        table, count = field("SEHandlerTable", pointer), field("SEHandlerCount", pointer)
        if table is not None and count is not None and (table or count):
            if not table or not count:
                problems.append("SEHandlerTable %#x with SEHandlerCount %d" % (table, count))
            elif not pe.in_sections(table - pe.image_base, 4 * count):
                problems.append("SEHandlerTable %#x (%d entries) is not inside the image's "
                                "sections" % (table, count))
    return [LOAD_CONFIG_PROBLEM + problem for problem in problems]


def check(path, machine, absent_texts=(), allowed_imports=()):
    problems = []
    data = open(path, "rb").read()
    pe = PeFile(data)
    for text in absent_texts:
        if text.encode("ascii") in data or text.encode("utf-16-le") in data:
            problems.append("holds the text %s" % text)
    if pe.machine != MACHINES[machine]:
        problems.append("machine %#x, expected %s" % (pe.machine, machine))
    expected_magic = 0x10B if machine == "i386" else 0x20B
    if pe.magic != expected_magic:
        problems.append("optional header magic %#x, expected %#x" % (pe.magic, expected_magic))
    layout = Layout(data)
    timestamp = struct.unpack_from("<I", data, layout.timestamp_at)[0]
    if timestamp != 0:
        problems.append("link time stamp %#x, expected none (0)" % timestamp)
    stored = struct.unpack_from("<I", data, layout.checksum_at)[0]
    if stored != checksum(data, layout.checksum_at):
        problems.append("PE checksum %#x, computed %#x" % (stored, checksum(data, layout.checksum_at)))
    if pe.subsystem != 2:
        problems.append("subsystem %d, expected 2 (Windows GUI)" % pe.subsystem)
    problems += hardening_problems(pe, machine)
    problems += load_config_problems(pe, machine)
    dlls = pe.imported_dlls()
    foreign = [d for d in dlls if d not in KNOWN_DLLS and d not in allowed_imports]
    if foreign:
        problems.append("imports DLLs that are not known DLLs (a DLL of that name beside the "
                        "program would be loaded): %s" % ", ".join(foreign))
    resources = pe.resources()
    if len(resources) != 1 or resources[0][0] != RT_MANIFEST:
        problems.append("resources %s, expected exactly one manifest"
                        % [(r[0], r[1]) for r in resources])
    else:
        manifest = resources[0][3].decode("utf-8", "replace")
        level = re.search(r'<requestedExecutionLevel\b[^>]*\blevel="([^"]*)"', manifest)
        ui_access = re.search(r'<requestedExecutionLevel\b[^>]*\buiAccess="([^"]*)"', manifest)
        if not level or level.group(1) != "asInvoker":
            problems.append("requestedExecutionLevel level is not asInvoker")
        if not ui_access or ui_access.group(1) != "false":
            problems.append("requestedExecutionLevel uiAccess is not false")
    return problems, dlls


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    parser.add_argument("--no-text", action="append", default=[],
                        help="a text the file must not hold (ASCII or UTF-16)")
    parser.add_argument("--allow-import", action="append", default=[],
                        help="a DLL the file may import although it is not a known DLL")
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--texts-only", action="store_true",
                      help="check only the --no-text texts")
    only.add_argument("--load-config-only", action="store_true",
                      help="check only the load-configuration directory")
    parser.add_argument("program")
    arguments = parser.parse_args()
    problems, dlls = check(arguments.program, arguments.machine, arguments.no_text,
                           [d.lower() for d in arguments.allow_import])
    if arguments.texts_only:
        problems = [p for p in problems if p.startswith("holds the text")]
    if arguments.load_config_only:
        problems = [p for p in problems if p.startswith(LOAD_CONFIG_PROBLEM)]
    print("%s: imports %s" % (arguments.program, ", ".join(dlls)))
    for problem in problems:
        print("FAIL: " + problem)
    print("program file checks passed" if not problems else "program file checks failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
