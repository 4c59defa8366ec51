"""The library session, the loader, status codes and exceptions."""

from __future__ import annotations

import re
import threading
import time
from pathlib import Path

import pytest

import qm5xxx
from qm5xxx import _native

REPO = Path(__file__).resolve().parents[2]


def test_session_opens_and_closes_the_library(sim):
    address = sim.add_unit("dio", di=7)
    with qm5xxx.Library() as library:
        assert library.is_open
        assert qm5xxx.DigitalIo(address).input == 7
    assert not library.is_open
    with pytest.raises(qm5xxx.NotReadyError) as raised:
        qm5xxx.DigitalIo(address).input  # noqa: B018
    assert raised.value.code == -100
    library.close()  # closing twice does nothing


def test_only_one_session_at_a_time(sim):
    address = sim.add_unit("dio", di=3)
    first = qm5xxx.Library()
    try:
        with pytest.raises(qm5xxx.NotReadyError, match="already open"):
            qm5xxx.Library()
        # The refused second session left the first one working.
        assert qm5xxx.DigitalIo(address).input == 3
    finally:
        first.close()
    with qm5xxx.Library() as again:
        assert again.is_open


def test_port_number_is_kept_for_the_application(lib):
    lib.port_number = 20002
    assert lib.port_number == 20002
    for bad in (0, -1):
        with pytest.raises(qm5xxx.ArgumentError):
            lib.port_number = bad
    with pytest.raises(qm5xxx.ArgumentError):  # would wrap to 1 as a 32-bit value
        lib.port_number = 2 ** 32 + 1
    assert lib.port_number == 20002
    lib.port_number = 10001


def test_library_version_needs_no_session():
    assert qm5xxx.library_version() == "QM-5xxx.dll Rev.2001"
    assert qm5xxx.Library.version() == "QM-5xxx.dll Rev.2001"


def test_status_codes_match_the_c_list():
    # Entries like QM_STATUS(QM_E_NOT_READY, -100, not_ready, "not-ready", "not ready: ... " "continued")
    header = (REPO / "include" / "qm_5xxx_status_list.h").read_text()
    header = re.sub(r"/\*.*?\*/", "", header, flags=re.S)
    pattern = r'QM_STATUS(?:_FIRST)?\((\w+), (-?\d+), (\w+), "([^"]*)",\s*((?:"[^"]*"\s*)+)\)'
    entries = {}
    members = {}
    for c_name, code, cxx_name, name, meaning in re.findall(pattern, header):
        entries[int(code)] = (name, "".join(re.findall(r'"([^"]*)"', meaning)))
        members[cxx_name.upper()] = int(code)
        assert c_name == ("QM_E_" if int(code) else "QM_") + cxx_name.upper()
    assert len(entries) == len(re.findall(r"^QM_STATUS(?:_FIRST)?\(", header, re.M)) > 30, "an entry not parsed"
    assert entries == qm5xxx._status.STATUS_TEXTS
    assert {s.name: s.value for s in qm5xxx.Status} == members


@pytest.mark.parametrize("code, kind, builtin", [
    (-1005, qm5xxx.ArgumentError, ValueError),
    (-101, qm5xxx.Timeout, TimeoutError),
    (-301, qm5xxx.Timeout, TimeoutError),
    (-504, qm5xxx.Timeout, TimeoutError),
    (-1008, qm5xxx.NotFoundError, LookupError),
    (-1009, qm5xxx.RefusedError, qm5xxx.Error),
    (-100, qm5xxx.NotReadyError, qm5xxx.Error),
    (-304, qm5xxx.Error, Exception),
])
def test_errors_carry_code_and_meaning(code, kind, builtin):
    error = qm5xxx.error_for(code, "DigitalIo.input (127.0.0.9)")
    assert type(error) is kind
    assert isinstance(error, qm5xxx.Error) and isinstance(error, builtin)
    assert error.code == code
    assert error.meaning == qm5xxx.status_meaning(code)
    assert error.status == qm5xxx.Status(code)
    assert "DigitalIo.input (127.0.0.9)" in str(error) and error.meaning in str(error)


def test_unknown_code_still_makes_an_error():
    error = qm5xxx.error_for(-7777)
    assert error.meaning == "unknown status code" and error.status is None


def test_windows_export_names_are_the_decorated_ones():
    decorated = {name: _native.export_name(name, windows=True) for name in _native._PROTOTYPES}
    assert sorted(v for v in decorated.values() if "@" in v) == sorted([
        "_Qm_Set_PortNo@4", "_Qm_Get_PortNo@0", "_Qm_Get_DllVersion@8", "_Qm_Output@8",
        "_Qm_Input@12", "_Qm_InOut@16", "_Gpio_InOuts@16"])
    assert len(decorated) == 32
    # The module-definition file exports every function under that name.
    definitions = (REPO / "exports" / "QM_5xxx.def").read_text()
    exported = set(re.findall(r"^\s+(\S+)\s*=", definitions, re.M))
    assert set(decorated.values()) <= exported
    # And the argument bytes in the decoration match the prototypes.
    for name, export in decorated.items():
        if "@" in export:
            assert int(export.split("@")[1]) == 4 * len(_native._PROTOTYPES[name][1]), export


def test_loader_prefers_the_environment_variable(monkeypatch, tmp_path):
    monkeypatch.setenv(_native.ENVIRONMENT_VARIABLE, str(tmp_path / "nowhere.so"))
    assert _native.candidates() == [str(tmp_path / "nowhere.so")]
    with pytest.raises(qm5xxx.LibraryNotFound, match="QM5XXX_LIBRARY"):
        _native.load(str(tmp_path / "nowhere.so"))
    monkeypatch.delenv(_native.ENVIRONMENT_VARIABLE)
    assert _native.candidates()[-1] in ("libqm5xxx.so", "QM_5xxx.dll")


def test_closing_waits_for_the_calls_under_way(sim):
    # A read that the unit answers after 600 ms is under way in another
    # thread (the unit has its connection) when the session is closed: the
    # close returns only after the read has its value, and a read after the
    # close finds the library closed.
    address = sim.add_unit("dio", di=0x42)
    sim.fault(address, 14001, "delay delay=600")
    library = qm5xxx.Library()
    result = {}

    def read():
        result["value"] = qm5xxx.DigitalIo(address).input

    reader = threading.Thread(target=read)
    reader.start()
    for _ in range(500):
        if "connections=0 " not in sim.exec("stats") + " ":
            break
        time.sleep(0.01)
    library.close()
    assert result == {"value": 0x42}, "the close came before the read it should have waited for"
    reader.join(10)
    with pytest.raises(qm5xxx.NotReadyError):
        qm5xxx.DigitalIo(address).input  # noqa: B018
