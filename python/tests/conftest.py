"""Fixtures: the simulator process (one per test session) and a library session per test.

The tests run against the package of this source tree, with the library of a
build directory; or, with QM5XXX_TEST_INSTALLED=1, against the package
installed into the Python that runs them (a wheel, which brings its own
library), which must then not be the source tree's.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import simctl  # noqa: E402

if not simctl.TEST_INSTALLED:
    sys.path.insert(0, str(simctl.REPO / "python"))  # the package in this tree
    if not os.environ.get("QM5XXX_LIBRARY"):
        built = simctl.find_library()
        if built:
            os.environ["QM5XXX_LIBRARY"] = built

import qm5xxx  # noqa: E402

if simctl.TEST_INSTALLED and simctl.REPO / "python" in Path(qm5xxx.__file__).resolve().parents:
    raise RuntimeError(f"QM5XXX_TEST_INSTALLED=1, but qm5xxx comes from the source tree ({qm5xxx.__file__})")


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
