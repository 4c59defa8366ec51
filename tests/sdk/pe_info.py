#!/usr/bin/env python3
"""What a Windows DLL says about itself, read from the file (no Windows needed).

    pe_info.py FILE

Prints one line per item:
    machine x86|x64
    fixed-file-version A.B.C.D         (VS_FIXEDFILEINFO of the version resource)
    fixed-product-version A.B.C.D
    string KEY VALUE                   (each value of the version resource's string table)
    pdb NAME {GUID} AGE                (the CodeView record of the debug directory)
Exits 1 when the file is no PE image or a part it has cannot be read.
"""

import struct
import sys
import uuid

RT_VERSION = 16
IMAGE_DEBUG_TYPE_CODEVIEW = 2
MACHINES = {0x14C: "x86", 0x8664: "x64"}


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
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + {0x10B: 96, 0x20B: 112}[magic]
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(count)]
        table = optional + optional_size
        self.sections = []
        for i in range(sections):
            virtual_size, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((address, max(virtual_size, raw_size), raw_offset))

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


def version_resource(image):
    base, _ = image.directory(2)
    if base is None:
        return None
    for type_id, is_dir, at in resource_entries(image, base, base):
        if type_id != RT_VERSION or not is_dir:
            continue
        for _, is_dir2, at2 in resource_entries(image, base, at):
            for _, is_dir3, at3 in resource_entries(image, base, at2) if is_dir2 else ():
                if not is_dir3:
                    rva, size = struct.unpack_from("<II", image.data, at3)
                    start = image.offset(rva)
                    return image.data[start:start + size]
    return None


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
    lines = ["machine " + image.machine]
    resource = version_resource(image)
    if resource is not None:
        key, fixed, children, _ = version_block(resource, 0)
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
    except (OSError, ValueError, KeyError, struct.error) as error:
        print("%s: %s" % (argv[1], error), file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
