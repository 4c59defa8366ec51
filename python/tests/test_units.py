"""The unit classes against the simulator: values, what goes on the wire, failures."""

from __future__ import annotations

import re
import threading
import time

import pytest

import qm5xxx

CONTROLLER, PINS = 14001, 30704


def test_digital_io(sim, lib):
    address = sim.add_unit("dio", di="0xA5")
    unit = qm5xxx.DigitalIo(address)
    assert unit.input == 0xA5
    assert unit.output == 0
    unit.output = 1
    assert unit.output == 1 and sim.get(address, "do") == "1"
    unit.output = False
    assert sim.get(address, "do") == "0"
    assert sim.received(address, CONTROLLER) == [b"i\r", b"o\r", b"o01\r", b"o\r", b"o00\r"]
    assert repr(unit) == f"DigitalIo({address!r})"


def test_rejected_arguments_send_nothing(sim, lib):
    address = sim.add_unit("dio")
    for host in ("", "127.0.0.a", "12345678901234567", address + "\0junk", "127.0.0.\u00e9\u4e00"):
        with pytest.raises(qm5xxx.ArgumentError) as raised:
            qm5xxx.DigitalIo(host).input  # noqa: B018
        assert raised.value.code == -1005
    unit = qm5xxx.DigitalIo(address)
    for value in (2, -1, 2 ** 32 + 1, 2 ** 64):  # the large ones would wrap to 1 and 0 in C
        with pytest.raises(qm5xxx.ArgumentError):
            unit.output = value
    with pytest.raises(TypeError):
        unit.output = 1.0
    with pytest.raises(TypeError):
        qm5xxx.DigitalIo(None).input  # noqa: B018
    assert sim.received(address, CONTROLLER) == []


def test_hosts_are_read_as_the_tool_reads_them(sim, lib):
    # Leading zeros are decimal, and a host name is looked up here (the
    # library itself takes neither localhost nor lower-case names).
    address = sim.add_unit("dio", di=7)
    assert qm5xxx.DigitalIo(".".join("%03d" % int(p) for p in address.split("."))).input == 7
    sim.add_unit("dio", address="127.0.0.1", di=9)
    try:
        assert qm5xxx.DigitalIo("localhost").input == 9
    finally:
        sim.ok("remove 127.0.0.1")
    # A wrong host is named as such, and what is wrong with it.
    for host, says in (
        ("999.1.1.1", "host '999.1.1.1' is not an IPv4 address: 999 is more than 255"),
        ("10.0.0", "host '10.0.0' is not an IPv4 address: it has 3 numbers, an address has four"),
        ("1..2.3", "a number is missing between the dots"),
        ("192.168.0.2_x", "host '192.168.0.2_x' is neither an IPv4 address"),
        ("no-such-unit.invalid", "host 'no-such-unit.invalid': no host of that name is known"),
        ("", "an empty host names no unit"),
    ):
        with pytest.raises(qm5xxx.ArgumentError) as raised:
            qm5xxx.AnalogInput(host).read(1)
        assert says in str(raised.value) and "AnalogInput.read" in str(raised.value), (host, str(raised.value))
        assert raised.value.code == -1005


def test_failures_raise_the_matching_error(sim, lib):
    address = sim.add_unit("dio")
    unit = qm5xxx.DigitalIo(address)
    sim.fault(address, CONTROLLER, "refuse")
    with pytest.raises(qm5xxx.RefusedError) as raised:
        unit.input  # noqa: B018
    assert raised.value.code == -1009 and address in str(raised.value)
    sim.fault(address, CONTROLLER, "close")
    with pytest.raises(qm5xxx.Error) as raised:
        unit.output = 1
    assert raised.value.code == -304 and raised.value.name == "recv-closed"
    assert unit.input == 0  # and the next call works


def test_silent_unit_times_out(sim, lib):
    address = sim.add_unit("dio")
    sim.fault(address, CONTROLLER, "silent")
    started = time.monotonic()
    with pytest.raises(qm5xxx.Timeout) as raised:
        qm5xxx.DigitalIo(address).input  # noqa: B018
    assert raised.value.code == -301
    assert isinstance(raised.value, TimeoutError)
    assert 4.5 <= time.monotonic() - started < 30


def test_analog_input(sim, lib):
    address = sim.add_unit("ai", samples=4, ch1="const:1000", ch2="const:-5", ch8="const:32767")
    adc = qm5xxx.AnalogInput(address)
    assert adc.read(1) == 1000
    assert adc.read(2) == 0xFFFB and qm5xxx.to_signed(adc.read(2)) == -5
    assert adc.read_channels() == [1000, 0xFFFB, 0, 0, 0, 0, 0, 32767]
    assert adc.read_channels(2) == [1000, 0xFFFB]
    adc.set_offset_binary(True)
    assert adc.read(1) == 1000 + 0x8000 and adc.read(2) == 0x8000 - 5
    adc.set_range(3)
    adc.set_scan_speed(200)
    adc.set_channel_interval(16)
    adc.set_sample_count(255)
    adc.set_cyclic(2, 4)
    sent = sim.received(address, CONTROLLER)[-5:]
    assert sent == [b"g03\r", b"sC8\r", b"h10\r", b"nFF\r", b"p24\r"]
    assert sim.get(address, "samples") == "255" and sim.get(address, "coding") == "1"


def test_analog_input_rejections(sim, lib):
    address = sim.add_unit("ai")
    adc = qm5xxx.AnalogInput(address)
    for call in (lambda: adc.read(0), lambda: adc.read(9), lambda: adc.read_channels(0),
                 lambda: adc.read_channels(9), lambda: adc.set_range(4), lambda: adc.set_scan_speed(256),
                 lambda: adc.set_channel_interval(0), lambda: adc.set_sample_count(2 ** 32 + 1)):
        with pytest.raises(qm5xxx.ArgumentError):
            call()
    assert sim.received(address, CONTROLLER) == []


def test_values_out_of_range_are_refused_naming_the_range(sim, lib):
    # Values the C function would cut to their low bits (300 clocks out 0x2C,
    # 17 and 33 set the cyclic byte 0x11) are refused before anything is sent.
    link_address = sim.add_unit("link")
    ai_address = sim.add_unit("ai")
    ao_address = sim.add_unit("ao")
    link = qm5xxx.ClockedLink(link_address)
    adc = qm5xxx.AnalogInput(ai_address)
    dac = qm5xxx.AnalogOutput(ao_address)
    cases = [
        (lambda: link.output(300), "0 to 127"),
        (lambda: link.output(-1), "0 to 127"),
        (lambda: link.exchange(128), "0 to 127"),
        (lambda: link.output_raw(0x80), "0 to 127"),
        (lambda: adc.set_cyclic(17, 3), "0 to 15"),
        (lambda: adc.set_cyclic(1, 33), "0 to 15"),
        (lambda: adc.set_range(4), "0 to 3"),
        (lambda: adc.set_sample_count(0), "1 to 255"),
        (lambda: adc.read(9), "1 to 8"),
        (lambda: dac.write(1, 4096), "-2048 to 4095"),
        (lambda: dac.write_channels([0, -2049]), "-2048 to 4095"),
        (lambda: dac.read(5), "1 to 4"),
    ]
    for call, allowed in cases:
        with pytest.raises(qm5xxx.ArgumentError, match=f"out of range: give {allowed}: ") as raised:
            call()
        assert raised.value.code == -1005
    for address, port in ((link_address, PINS), (ai_address, CONTROLLER), (ao_address, CONTROLLER)):
        assert sim.received(address, port) == []
    link.output(127)  # the edges of the ranges go through
    adc.set_cyclic(15, 0)
    assert sim.get(link_address, "last-output") == "127"
    assert sim.received(ai_address, CONTROLLER) == [b"pF0\r"]


def test_analog_output(sim, lib):
    address = sim.add_unit("ao")
    dac = qm5xxx.AnalogOutput(address)
    dac.write(1, -1)
    dac.write(4, 4095)
    dac.write(2, -2048)
    assert dac.read(1) == 4095 and dac.read(2) == 0x800 and dac.read(4) == 4095
    dac.write_channels([-1, 0, 2047, -2048])
    assert dac.read_channels() == [4095, 0, 2047, 2048]
    assert dac.read_channels(3) == [4095, 0, 2047]
    dac.set_offset_binary(True)
    sent = sim.received(address, CONTROLLER)
    assert sent[:3] == [b"t000FFF\r", b"t030FFF\r", b"t010800\r"]
    assert b"d0FFF000007FF0800\r" in sent and sent[-1] == b"f01\r"
    assert sim.get(address, "coding") == "1"


@pytest.mark.parametrize("call", [
    lambda dac: dac.write(1, 4096),
    lambda dac: dac.write(1, -2049),
    lambda dac: dac.write(1, 65535),        # would be -1 as a 16-bit value
    lambda dac: dac.write(1, 4096 + 65536),  # would be 4096
    lambda dac: dac.write(5, 0),
    lambda dac: dac.write_channels([]),
    lambda dac: dac.write_channels([0, 0, 0, 0, 0]),
    lambda dac: dac.write_channels([0, 4096]),
    lambda dac: dac.write_channels([0, 65535]),
    lambda dac: dac.read(0),
    lambda dac: dac.read_channels(5),
], ids=["4096", "-2049", "65535", "69632", "channel 5", "no values", "five values", "second 4096",
        "second 65535", "read 0", "read five"])
def test_analog_output_rejections_send_nothing(sim, lib, call):
    address = sim.add_unit("ao", out1=123)
    dac = qm5xxx.AnalogOutput(address)
    with pytest.raises(qm5xxx.ArgumentError):
        call(dac)
    assert sim.received(address, CONTROLLER) == []
    assert sim.get(address, "out1") == "123"


def test_two_in_one_out(sim, lib):
    address = sim.add_unit("5x60", di1=1, di2=0)
    unit = qm5xxx.TwoInOneOut(address)
    assert unit.inputs == 1
    assert unit.input(1) is True and unit.input(2) is False
    sim.set(address, di1=0, di2=1)
    assert unit.inputs == 2
    assert unit.output is False
    unit.output = True
    assert unit.output is True and sim.get(address, "do") == "1"
    with pytest.raises(qm5xxx.ArgumentError):
        unit.input(3)
    sent = sim.received(address, PINS)
    assert sent[-2] == bytes.fromhex("1B0700000004000000")
    assert sent[0] == bytes.fromhex("130000000000000000")


def test_clocked_link(sim, lib):
    address = sim.add_unit("link", input=0x5A, type=7)
    link = qm5xxx.ClockedLink(address)
    assert link.input() == qm5xxx.LinkInput(value=0x5A, type_code=7)
    link.output(0x55)
    assert sim.get(address, "last-output") == str(0x55)
    result = link.exchange(0x21)
    assert result.value == 0x5A and result.type_code == 7
    assert sim.get(address, "last-output") == str(0x21)
    raw = link.output_raw(0x7F)
    assert len(raw) == qm5xxx.ClockedLink.RAW_REPLY_BYTES
    assert raw[0::5] == bytes([0x1B]) * 17  # every reply echoes the set-states code
    assert sim.get(address, "last-output") == str(0x7F)
    # The whole output sequence went out in one connection: 17 records.
    sent = sim.received(address, PINS)
    assert len(sent[1]) == 17 * 9


def test_clocked_link_failure_hands_back_what_arrived(sim, lib):
    address = sim.add_unit("link")
    sim.fault(address, PINS, "close-mid")
    with pytest.raises(qm5xxx.Error) as raised:
        qm5xxx.ClockedLink(address).output_raw(1)
    assert 0 < len(raised.value.received) < 85


def test_firmware_version(sim, lib):
    address = sim.add_unit("dio", firmware="FW-TEST-5XXX-V2.31AB")
    assert qm5xxx.DigitalIo(address).firmware_version() == "FW-TEST-5XXX-V2.31AB"
    assert qm5xxx.firmware_version(address) == "FW-TEST-5XXX-V2.31AB"
    assert sim.received(address, CONTROLLER) == [b"v\r", b"v\r"]


def test_calls_from_several_threads_overlap_and_stay_right(sim, lib):
    # Four threads read four units of their own, and a fifth unit answers
    # each request only after 800 ms: the reads of the others go on
    # meanwhile, and every result is the unit's.
    units = {sim.add_unit("dio", di=value): value for value in (0x11, 0x22, 0x33, 0x44)}
    slow = sim.add_unit("dio", di=0x55)
    sim.fault(slow, 14001, "delay delay=800")
    slow_running = threading.Event()
    slow_done = threading.Event()
    results = {}
    during = []

    def read_slow():
        slow_running.set()
        results["slow"] = qm5xxx.DigitalIo(slow).input
        slow_done.set()

    def read(address):
        slow_running.wait(5)
        got = []
        for _ in range(200):
            value = qm5xxx.DigitalIo(address).input
            got.append(value)
            if not slow_done.is_set():
                during.append(value)
        results[address] = got

    threads = [threading.Thread(target=read_slow)] + [threading.Thread(target=read, args=(a,)) for a in units]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert results["slow"] == 0x55
    for address, value in units.items():
        assert results[address] == [value] * 200
    assert during, "no read went through while the slow unit was answering"


def test_analog_input_settings_are_the_shared_table():
    # The C side keeps the analog input unit's settings in one table; the
    # ranges refused here are its ranges, under the same names.
    from qm5xxx import units
    import simctl

    text = (simctl.REPO / "shared" / "analog_settings.h").read_text()
    rows = re.findall(r'\{"(\w+)", "[\w-]+", "[\w-]+", "(\w+)", \'\w\', (\d+), (\d+)\}', text)
    table = {key: (int(lo), int(hi)) for key, _call, lo, hi in rows}
    assert set(table) == {"coding"} | set(units.AI_SETTINGS), rows
    assert table["coding"] == (0, 1)  # taken as a bool
    for key, bounds in units.AI_SETTINGS.items():
        assert table[key] == bounds, key
    cyclic = re.search(r"kCyclicPartMax = (\d+);", text)
    assert cyclic and units.CYCLIC_PART == (0, int(cyclic.group(1)))
