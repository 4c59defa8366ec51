"""One class per unit kind, each naming its unit by the host text."""

from __future__ import annotations

import ctypes
from typing import List, NamedTuple, Sequence

from . import _calls
from ._status import Status
from .errors import ArgumentError, Error

# What the units take: the C functions would cut a value outside these
# ranges to its low bits (or refuse it), so it is refused here, naming the range.
LINK_PATTERN = (0, 0x7F)
CYCLIC_PART = (0, 0x0F)
# The analog input unit's settings by the C side's names for them (the
# coding is a choice of two, taken as a bool).
AI_SETTINGS = {"range": (0, 3), "scan_speed": (0, 255), "interval": (1, 255), "samples": (1, 255)}
OUTPUT_VALUE = (-2048, 4095)


def to_signed(word: int) -> int:
    """A 16-bit word in two's-complement coding as a signed value (0xFFFF gives -1)."""
    word &= 0xFFFF
    return word - 0x10000 if word & 0x8000 else word


class Unit:
    """What every unit shares: its host text and the firmware version query.

    The host is an IPv4 address, four decimal numbers 0 to 255 separated by
    dots (leading zeros are decimal), or a host name such as ``localhost``,
    which is looked up at each operation (IPv4) and handed to the library as
    its address, as the qm5xxx tool does.  Bytes are handed on as they stand
    (the library takes dotted addresses and names of 0-9, A-F and '.').  A
    host that is neither, or a name that does not resolve, raises an
    :class:`ArgumentError` that says which.  Creating the object makes no
    connection; each operation connects, exchanges and closes, and needs an
    open :class:`~qm5xxx.Library` session.
    """

    def __init__(self, host: str) -> None:
        self._host = host

    @property
    def host(self) -> str:
        return self._host

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._host!r})"

    def _context(self, operation: str) -> str:
        return _calls.describe(f"{type(self).__name__}.{operation}", str(self._host))

    def _call(self, operation: str, function: str, *args: object) -> int:
        context = self._context(operation)
        host = _calls.host(self._host, context)
        return _calls.check(_calls.native().call(function, host, *args), context)

    def _int(self, value: object, what: str, operation: str, low: int = _calls.INT32_MIN,
             high: int = _calls.INT32_MAX) -> int:
        number = _calls.integer(value, what, self._context(operation))
        if not low <= number <= high:
            raise ArgumentError(Status.ARGUMENT,
                                f"{self._context(operation)}: {what} {number} is out of range: give {low} to {high}")
        return number

    def firmware_version(self) -> str:
        """The unit's firmware version text (20 characters, as the unit sends them)."""
        buffer = ctypes.create_string_buffer(32)
        self._call("firmware_version", "Qm_Get_Firm_Version", buffer, len(buffer) - 1)
        return buffer.value.decode("latin-1")


def firmware_version(host: str) -> str:
    """The firmware version text of the unit at ``host``."""
    return Unit(host).firmware_version()


class DigitalIo(Unit):
    """The single-point digital I/O unit."""

    @property
    def input(self) -> int:
        """The input byte, 0 to 255."""
        return self._call("input", "Qm_IO_Get_Di")

    @property
    def output(self) -> int:
        """The output byte, 0 to 255; set it to 0 or 1."""
        return self._call("output", "Qm_IO_Get_Do")

    @output.setter
    def output(self, value: int) -> None:
        self._call("output", "Qm_IO_Set_Do", self._int(value, "output", "output", 0, 1))


class AnalogInput(Unit):
    """The analog input unit 5308: eight channels read as 16-bit words.

    A word is in two's complement (see :func:`to_signed`) or, once the unit
    is set to offset binary, offset binary (0x8000 for zero).
    """

    CHANNELS = 8

    def set_offset_binary(self, on: bool) -> None:
        """Coding of the results: False two's complement, True offset binary."""
        self._call("set_offset_binary", "Qm_5308_AD_Set_OffsetBinary", 1 if on else 0)

    def set_range(self, code: int) -> None:
        """Input range code, 0 to 3."""
        self._call("set_range", "Qm_5308_AD_Set_Range", self._int(code, "range", "set_range", *AI_SETTINGS["range"]))

    def set_scan_speed(self, speed: int) -> None:
        """Scan speed, 0 to 255."""
        self._call("set_scan_speed", "Qm_5308_AD_Set_ScanSpeed",
                   self._int(speed, "scan speed", "set_scan_speed", *AI_SETTINGS["scan_speed"]))

    def set_channel_interval(self, interval: int) -> None:
        """Channel interval, 1 to 255."""
        self._call("set_channel_interval", "Qm_5308_AD_Set_ChannelInterval",
                   self._int(interval, "channel interval", "set_channel_interval", *AI_SETTINGS["interval"]))

    def set_sample_count(self, count: int) -> None:
        """Number of samples summed per conversion, 1 to 255."""
        self._call("set_sample_count", "Qm_5308_AD_Set_NumOfSampling",
                   self._int(count, "sample count", "set_sample_count", *AI_SETTINGS["samples"]))

    def set_cyclic(self, first: int, second: int) -> None:
        """Cyclic setting: two values of four bits, 0 to 15 each (sent as first * 16 + second)."""
        self._call("set_cyclic", "Qm_5308_AD_Set_Cyclic", self._int(first, "first value", "set_cyclic", *CYCLIC_PART),
                   self._int(second, "second value", "set_cyclic", *CYCLIC_PART))

    def read(self, channel: int) -> int:
        """Channel 1 to 8 as a 16-bit word."""
        word = ctypes.c_uint16(0)
        self._call("read", "Qm_5308_AD_Get", self._int(channel, "channel", "read", 1, self.CHANNELS),
                   ctypes.byref(word))
        return word.value

    def read_channels(self, count: int = CHANNELS) -> List[int]:
        """Channels 1 to ``count`` (1 to 8) from one conversion, in channel order."""
        count = self._int(count, "count", "read_channels", 1, self.CHANNELS)
        words = (ctypes.c_uint16 * self.CHANNELS)()
        self._call("read_channels", "Qm_5308_AD_Get_MultiChannel", count, words)
        return list(words[:count])


class AnalogOutput(Unit):
    """The analog output unit 5204: four channels set from values -2048 to 4095."""

    CHANNELS = 4

    def set_offset_binary(self, on: bool) -> None:
        """The unit's coding: False two's complement, True offset binary."""
        self._call("set_offset_binary", "Qm_5204_DA_Set_OffsetBinary", 1 if on else 0)

    def write(self, channel: int, value: int) -> None:
        """Sets channel 1 to 4 to a value from -2048 to 4095."""
        self._call("write", "Qm_5204_DA_Set", self._int(channel, "channel", "write", 1, self.CHANNELS),
                   self._int(value, "value", "write", *OUTPUT_VALUE))

    def write_channels(self, values: Sequence[int]) -> None:
        """Sets channels 1 to len(values) (1 to 4) in one command."""
        values = list(values)
        self._int(len(values), "number of values", "write_channels", 1, self.CHANNELS)
        codes = (ctypes.c_int16 * self.CHANNELS)()
        for i, value in enumerate(values):
            codes[i] = self._int(value, f"value {i + 1}", "write_channels", *OUTPUT_VALUE)
        self._call("write_channels", "Qm_5204_DA_Set_MultiChannel", len(values), codes)

    def read(self, channel: int) -> int:
        """The read-back word of channel 1 to 4 (16 bits as the unit reports them)."""
        word = ctypes.c_uint16(0)
        self._call("read", "Qm_5204_DA_Get", self._int(channel, "channel", "read", 1, self.CHANNELS),
                   ctypes.byref(word))
        return word.value

    def read_channels(self, count: int = CHANNELS) -> List[int]:
        """The read-back words of channels 1 to ``count`` (1 to 4)."""
        count = self._int(count, "count", "read_channels", 1, self.CHANNELS)
        words = (ctypes.c_uint16 * self.CHANNELS)()
        self._call("read_channels", "Qm_5204_DA_Get_MultiChannel", count, words)
        return list(words[:count])


class TwoInOneOut(Unit):
    """The two-input/one-output unit of the 5x60 series (module pins 0 to 2)."""

    @property
    def inputs(self) -> int:
        """Both inputs: input 2 in bit 1, input 1 in bit 0 (0 to 3)."""
        return self._call("inputs", "Qm_5x60_Get_Di", 0)

    def input(self, which: int) -> bool:
        """Input 1 or 2."""
        which = self._int(which, "input", "input", 1, 2)
        return self._call("input", "Qm_5x60_Get_Di", which) != 0

    @property
    def output(self) -> bool:
        """The output state; set it to switch the output."""
        return self._call("output", "Qm_5x60_Get_Do") != 0

    @output.setter
    def output(self, on: bool) -> None:
        self._call("output", "Qm_5x60_Set_Do", 1 if on else 0)


class LinkInput(NamedTuple):
    """What a clocked link input sequence reads."""

    value: int      # the 7-bit input pattern
    type_code: int  # the attached unit's type code: 0, 1, 7, 31 or 127


class ClockedLink(Unit):
    """The clocked link unit on module pins 0 (data out), 1 (clock) and 2 (data in)."""

    RAW_REPLY_BYTES = 85

    def output(self, value: int) -> None:
        """Clocks the 7-bit pattern ``value`` (0 to 127) out."""
        self._call("output", "Qm_Output", self._int(value, "value", "output", *LINK_PATTERN))

    def input(self) -> LinkInput:
        """Clocks a pattern in and reads the attached unit's type code."""
        value, type_code = ctypes.c_int32(0), ctypes.c_int32(0)
        self._call("input", "Qm_Input", ctypes.byref(value), ctypes.byref(type_code))
        return LinkInput(value.value, type_code.value)

    def exchange(self, value: int) -> LinkInput:
        """Clocks the 7-bit pattern ``value`` (0 to 127) out and a pattern in, in one sequence."""
        pattern, type_code = ctypes.c_int32(0), ctypes.c_int32(0)
        self._call("exchange", "Qm_InOut", self._int(value, "value", "exchange", *LINK_PATTERN), ctypes.byref(pattern),
                   ctypes.byref(type_code))
        return LinkInput(pattern.value, type_code.value)

    def output_raw(self, value: int) -> bytes:
        """Clocks the 7-bit pattern ``value`` (0 to 127) out; returns the module's raw replies.

        On failure the :class:`Error` raised carries the bytes received so
        far as its ``received`` attribute.
        """
        value = self._int(value, "value", "output_raw", *LINK_PATTERN)
        buffer = (ctypes.c_uint8 * 128)()  # more room than the library fills
        count = ctypes.c_int16(0)
        try:
            self._call("output_raw", "Gpio_InOuts", value, buffer, ctypes.byref(count))
        except Error as error:
            error.received = bytes(buffer[:max(0, min(count.value, len(buffer)))])  # type: ignore[attr-defined]
            raise
        return bytes(buffer[:max(0, min(count.value, len(buffer)))])
