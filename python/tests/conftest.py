"""Fixtures: the simulator process (one per test session) and a library session per test."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # the package in this tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import simctl  # noqa: E402

if not os.environ.get("QM5XXX_LIBRARY"):
    built = simctl.find_library()
    if built:
        os.environ["QM5XXX_LIBRARY"] = built

import qm5xxx  # noqa: E402


@pytest.fixture(scope="session")
def sim() -> Iterator[simctl.SimProcess]:
    process = simctl.SimProcess()
    try:
        yield process
    finally:
        process.stop()


@pytest.fixture
def lib() -> Iterator[qm5xxx.Library]:
    with qm5xxx.Library() as library:
        yield library
