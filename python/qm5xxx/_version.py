"""The package's version, which is the project's: CMakeLists.txt holds it.

A built package carries this file rewritten with the version written in (the
build target ``python_wheel``); used from the source tree, the version is
read from the project's CMakeLists.txt.
"""

import re
from pathlib import Path


def _project_version() -> str:
    try:
        text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    except OSError:
        return "0+unknown"
    match = re.search(r"project\(\s*qm5xxx\s+VERSION\s+([0-9][0-9.]*)", text)
    return match.group(1) if match else "0+unknown"


__version__ = _project_version()
