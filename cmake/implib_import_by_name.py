#!/usr/bin/env python3
"""Marks members of a Microsoft-format import library as imported by their
symbol's exact name.

    implib_import_by_name.py LIBRARY SYMBOL...

A short import member (the 20-byte import header, the symbol, the DLL's
name) says how the name looked up in the DLL follows from the symbol: as it
stands, without its leading underscore, or without the underscore and the
"@N" of a stdcall decoration.  For 32-bit x86, llvm-dlltool writes every
stdcall symbol in one of the latter two ways; a function that the DLL
exports under its decorated name ("_Qm_Set_PortNo@4", which is also the
symbol a caller compiled against qm_5xxx.h references) must be imported by
the symbol's exact name, as Microsoft's own tools write it.  This script
sets that name type in each member whose symbol is listed, in place, and
fails unless every symbol listed is found in exactly one member.
"""

import sys

ARCHIVE_MAGIC = b"!<arch>\n"
HEADER_SIZE = 60
IMPORT_NAME = 1  # IMPORT_OBJECT_NAME: the symbol's name as it stands


def short_imports(data):
    """(offset of the member's data, symbol) of every short import member."""
    if not data.startswith(ARCHIVE_MAGIC):
        raise ValueError("not an archive")
    offset = len(ARCHIVE_MAGIC)
    while offset + HEADER_SIZE <= len(data):
        header = data[offset:offset + HEADER_SIZE]
        if header[58:60] != b"`\n":
            raise ValueError("archive member header at %d is damaged" % offset)
        size = int(header[48:58].decode("ascii").strip())
        start = offset + HEADER_SIZE
        member = data[start:start + size]
        # Sig1 0, Sig2 0xFFFF: an import header rather than an object file.
        if len(member) >= 20 and member[0:4] == b"\x00\x00\xff\xff":
            symbol = member[20:member.index(b"\x00", 20)].decode("ascii")
            yield start, symbol
        offset = start + size + (size & 1)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    path, wanted = argv[1], argv[2:]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    found = {name: 0 for name in wanted}
    for start, symbol in short_imports(bytes(data)):
        if symbol not in found:
            continue
        found[symbol] += 1
        # The 16-bit field at offset 18: type in bits 0-1, name type in bits 2-4.
        field = int.from_bytes(data[start + 18:start + 20], "little")
        field = (field & ~(0x7 << 2)) | (IMPORT_NAME << 2)
        data[start + 18:start + 20] = field.to_bytes(2, "little")
    wrong = ["%s (%d members)" % (name, count) for name, count in found.items() if count != 1]
    if wrong:
        sys.stderr.write("%s: not one import member each: %s\n" % (path, ", ".join(wrong)))
        return 1
    with open(path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
