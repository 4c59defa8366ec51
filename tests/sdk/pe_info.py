#!/usr/bin/env python3
"""What a Windows DLL or program says about itself, read from the file (no
Windows needed).

    pe_info.py FILE

Prints one line per item:
    machine x86|x64
    size BYTES                         (of the file)
    timestamp 0xHHHHHHHH               (the PE header's)
    characteristic NAME                (each DllCharacteristics flag set:
                                        DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT,
                                        NO_SEH, GUARD_CF, ...)
    section NAME BYTES                 (each section, its size in the file)
    import DLL FUNCTION                (each imported function, DLL in lower case)
    tls none | tls callbacks N         (the TLS directory and its callbacks)
    load-config none | load-config BYTES
    fixed-file-version A.B.C.D         (VS_FIXEDFILEINFO of the version resource)
    fixed-product-version A.B.C.D
    string KEY VALUE                   (each value of the version resource's string table)
    manifest KEY VALUE                 (of the manifest resource: level, uiAccess,
                                        longPathAware, activeCodePage, supportedOS)
    debug TYPE                         (each debug directory entry: codeview, repro, or its number)
    pdb NAME {GUID} AGE                (the CodeView record of the debug directory)
Exits 1 when the file is no PE image or a part it has cannot be read.
"""

import struct
import sys
import uuid
import xml.etree.ElementTree as ET

RT_VERSION = 16
RT_MANIFEST = 24
IMAGE_DEBUG_TYPE_CODEVIEW = 2
IMAGE_DEBUG_TYPES = {2: "codeview", 16: "repro"}
MACHINES = {0x14C: "x86", 0x8664: "x64"}
DLL_CHARACTERISTICS = [(0x20, "HIGH_ENTROPY_VA"), (0x40, "DYNAMIC_BASE"), (0x80, "FORCE_INTEGRITY"),
                       (0x100, "NX_COMPAT"), (0x200, "NO_ISOLATION"), (0x400, "NO_SEH"), (0x800, "NO_BIND"),
                       (0x1000, "APPCONTAINER"), (0x2000, "WDM_DRIVER"), (0x4000, "GUARD_CF"),
                       (0x8000, "TERMINAL_SERVER_AWARE")]
DIRECTORY_IMPORT, DIRECTORY_RESOURCE, DIRECTORY_DEBUG, DIRECTORY_TLS, DIRECTORY_LOAD_CONFIG = 1, 2, 6, 9, 10


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        self.machine = MACHINES.get(machine, "0x%04X" % machine)
        self.timestamp = struct.unpack_from("<I", data, pe + 8)[0]
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.wide = magic == 0x20B  # PE32+: 64-bit addresses
        self.image_base = struct.unpack_from("<Q", data, optional + 24)[0] if self.wide else \
            struct.unpack_from("<I", data, optional + 28)[0]
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        directories = optional + {0x10B: 96, 0x20B: 112}[magic]
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(count)]
        table = optional + optional_size
        self.sections = []
        self.section_names = []
        for i in range(sections):
            name = data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode("latin-1")
            virtual_size, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((address, max(virtual_size, raw_size), raw_offset))
            self.section_names.append((name, raw_size))

    def offset(self, rva):
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError("address 0x%X is in no section" % rva)

    def directory(self, index):
        rva, size = self.directories[index] if index < len(self.directories) else (0, 0)
        return (self.offset(rva), size) if rva else (None, 0)


def resource_entries(image, base, at):
    """(id or None, is-directory, offset) of one resource directory's entries."""
    named, ids = struct.unpack_from("<HH", image.data, at + 12)
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", image.data, at + 16 + 8 * i)
        yield (None if name & 0x80000000 else name), bool(target & 0x80000000), base + (target & 0x7FFFFFFF)


def text_at(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode("latin-1")


def imports(image):
    """(dll, function) of every imported function."""
    at, size = image.directory(DIRECTORY_IMPORT)
    found = []
    while at is not None and size:
        lookup, _, _, name, first = struct.unpack_from("<IIIII", image.data, at)
        if name == 0:
            break
        dll = text_at(image.data, image.offset(name)).lower()
        thunk = image.offset(lookup or first)
        width, fmt, ordinal_flag = (8, "<Q", 1 << 63) if image.wide else (4, "<I", 1 << 31)
        while True:
            entry = struct.unpack_from(fmt, image.data, thunk)[0]
            if entry == 0:
                break
            if entry & ordinal_flag:
                found.append((dll, "#%d" % (entry & 0xFFFF)))
            else:
                found.append((dll, text_at(image.data, image.offset(entry & 0x7FFFFFFF) + 2)))
            thunk += width
        at += 20
    return found


def tls_callbacks(image):
    """None without a TLS directory, else the number of its callbacks."""
    at, _ = image.directory(DIRECTORY_TLS)
    if at is None:
        return None
    fmt, width = ("<Q", 8) if image.wide else ("<I", 4)
    callbacks = struct.unpack_from(fmt, image.data, at + 3 * width)[0]
    if callbacks == 0:
        return 0
    count, where = 0, image.offset(callbacks - image.image_base)
    while struct.unpack_from(fmt, image.data, where + count * width)[0] != 0:
        count += 1
    return count


def resource(image, wanted):
    """The data of the first resource of type `wanted`, or None."""
    base, _ = image.directory(DIRECTORY_RESOURCE)
    if base is None:
        return None
    for type_id, is_dir, at in resource_entries(image, base, base):
        if type_id != wanted or not is_dir:
            continue
        for _, is_dir2, at2 in resource_entries(image, base, at):
            for _, is_dir3, at3 in resource_entries(image, base, at2) if is_dir2 else ():
                if not is_dir3:
                    rva, size = struct.unpack_from("<II", image.data, at3)
                    start = image.offset(rva)
                    return image.data[start:start + size]
    return None


def version_resource(image):
    return resource(image, RT_VERSION)


def manifest_lines(text):
    """manifest KEY VALUE lines of an application manifest."""
    lines = []
    root = ET.fromstring(text)
    for element in root.iter():
        tag = element.tag.split("}")[-1]
        if tag == "requestedExecutionLevel":
            lines.append("manifest level " + element.get("level", ""))
            lines.append("manifest uiAccess " + element.get("uiAccess", "false"))
        elif tag in ("longPathAware", "activeCodePage", "dpiAware"):
            lines.append("manifest %s %s" % (tag, (element.text or "").strip()))
        elif tag == "supportedOS":
            lines.append("manifest supportedOS " + element.get("Id", ""))
    return lines


def align4(n):
    return (n + 3) & ~3


def version_block(data, at):
    """One block of a VS_VERSIONINFO tree: (key, value bytes, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = align4(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length  # text values count WCHARs
    value = data[value_at:value_at + value_size]
    children = []
    child = align4(value_at + value_size)
    while child < end:
        block = version_block(data, child)
        children.append(block)
        child = align4(block[3])
    return key, value, children, end


def version_text(ms, ls):
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def describe(image):
    lines = ["machine " + image.machine, "size %d" % len(image.data), "timestamp 0x%08X" % image.timestamp]
    lines += ["characteristic " + name for bit, name in DLL_CHARACTERISTICS if image.dll_characteristics & bit]
    lines += ["section %s %d" % pair for pair in image.section_names]
    lines += ["import %s %s" % pair for pair in imports(image)]
    callbacks = tls_callbacks(image)
    lines.append("tls none" if callbacks is None else "tls callbacks %d" % callbacks)
    at, size = image.directory(DIRECTORY_LOAD_CONFIG)
    lines.append("load-config none" if at is None else "load-config %d" % size)
    manifest = resource(image, RT_MANIFEST)
    if manifest is not None:
        lines += manifest_lines(manifest.decode("utf-8"))
    version = version_resource(image)
    if version is not None:
        key, fixed, children, _ = version_block(version, 0)
        if key != "VS_VERSION_INFO":
            raise ValueError("version resource key is %r" % key)
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
        if signature != 0xFEEF04BD:
            raise ValueError("no VS_FIXEDFILEINFO")
        lines.append("fixed-file-version " + version_text(file_ms, file_ls))
        lines.append("fixed-product-version " + version_text(product_ms, product_ls))
        for child_key, _, tables, _ in children:
            if child_key != "StringFileInfo":
                continue
            for _, _, strings, _ in tables:
                for name, value, _, _ in strings:
                    lines.append("string %s %s" % (name, value.decode("utf-16-le").rstrip("\0")))
    debug, size = image.directory(6)
    for i in range(size // 28 if debug is not None else 0):
        kind, data_size, _, raw = struct.unpack_from("<IIII", image.data, debug + 28 * i + 12)
        lines.append("debug " + IMAGE_DEBUG_TYPES.get(kind, str(kind)))
        record = image.data[raw:raw + data_size]
        if kind == IMAGE_DEBUG_TYPE_CODEVIEW and record[:4] == b"RSDS":
            guid = uuid.UUID(bytes_le=bytes(record[4:20]))
            age = struct.unpack_from("<I", record, 20)[0]
            name = record[24:].split(b"\0")[0].decode("utf-8", "replace")
            lines.append("pdb %s {%s} %d" % (name, str(guid).upper(), age))
    return lines


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[1], "rb") as f:
            lines = describe(Image(f.read()))
    except (OSError, ValueError, KeyError, struct.error, ET.ParseError, UnicodeDecodeError) as error:
        print("%s: %s" % (argv[1], error), file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
