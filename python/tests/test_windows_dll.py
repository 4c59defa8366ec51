"""On Windows the package loads the QM_5xxx.dll of the interpreter's bitness.

The DLLs here are made-up PE headers: the loader reads the machine type
before it hands a file to Windows, so that a DLL of the other bitness is
passed over with a message that says which one is needed.
"""

from __future__ import annotations

import struct

import pytest

import qm5xxx
from qm5xxx import _native


def fake_dll(path, machine):
    """An MZ header pointing at a PE signature and a COFF header of that machine."""
    data = bytearray(512)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", data, 0x84, machine)
    path.write_bytes(bytes(data))
    return str(path)


@pytest.mark.parametrize("machine, bits", [(0x014C, 32), (0x8664, 64), (0xAA64, None), (0x01C4, None)])
def test_dll_bits_from_the_machine_type(tmp_path, machine, bits):
    assert _native.dll_bits(fake_dll(tmp_path / "QM_5xxx.dll", machine)) == bits


def test_dll_bits_of_what_is_no_dll(tmp_path):
    (tmp_path / "text.dll").write_bytes(b"MZ but nothing after it")
    (tmp_path / "elf.so").write_bytes(b"\x7fELF" + bytes(100))
    assert _native.dll_bits(str(tmp_path / "text.dll")) is None
    assert _native.dll_bits(str(tmp_path / "elf.so")) is None
    assert _native.dll_bits(str(tmp_path / "missing.dll")) is None


@pytest.mark.parametrize("bits", [32, 64])
def test_windows_looks_for_the_dll_of_its_bitness_first(monkeypatch, bits):
    monkeypatch.setattr(_native, "_WINDOWS", True)
    monkeypatch.setattr(_native, "_BITS", bits)
    assert _native._file_names() == (f"win{bits}/QM_5xxx.dll", "QM_5xxx.dll")


@pytest.mark.parametrize("bits, other", [(64, 0x014C), (32, 0x8664)])
def test_a_dll_of_the_other_bitness_is_refused_with_the_reason(monkeypatch, tmp_path, bits, other):
    monkeypatch.setattr(_native, "_WINDOWS", True)
    monkeypatch.setattr(_native, "_BITS", bits)
    path = fake_dll(tmp_path / "QM_5xxx.dll", other)
    with pytest.raises(OSError, match=f"a {96 - bits}-bit DLL, and this Python is {bits}-bit.*win{bits} zip"):
        _native.Native(path)
    # load() passes it over and names it among the places it tried.
    with pytest.raises(qm5xxx.LibraryNotFound, match=f"{path}: a {96 - bits}-bit DLL"):
        _native.load(path)
