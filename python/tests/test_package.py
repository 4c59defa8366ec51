"""The package as it is installed: its version, the library it carries, the wheel.

The checks of the installed package and of the wheel run when the test phase
installed a wheel (QM5XXX_TEST_INSTALLED=1, QM5XXX_TEST_WHEEL naming it).
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

import qm5xxx
import simctl
from qm5xxx import _native

installed_only = pytest.mark.skipif(not simctl.TEST_INSTALLED, reason="runs against an installed package")


def project_version() -> str:
    text = (simctl.REPO / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*qm5xxx\s+VERSION\s+([0-9][0-9.]*)", text)
    assert match, "no project(qm5xxx VERSION ...) in CMakeLists.txt"
    return match.group(1)


def first_line(program: str, *args: str) -> str:
    result = subprocess.run([program, *args], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, f"{program} {' '.join(args)}: {result.stderr}"
    return result.stdout.splitlines()[0]


def test_version_is_the_project_version():
    version = project_version()
    assert qm5xxx.__version__ == version
    if simctl.TEST_INSTALLED:
        assert metadata.version("qm5xxx") == version
    # The simulator of the same build says the same, once it has --version.
    sim = simctl.find_simulator()
    if "--version" in subprocess.run([sim, "--help"], capture_output=True, text=True, timeout=30).stdout:
        assert first_line(sim, "--version") == f"qm5xxx-sim {version}"


def run_python(code: str, cwd: Path, **environment: str) -> subprocess.CompletedProcess:
    """A fresh Python (the library not yet loaded) without QM5XXX_LIBRARY unless given."""
    env = {k: v for k, v in os.environ.items() if k != _native.ENVIRONMENT_VARIABLE}
    env.update(environment)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                          cwd=cwd)


LOADED_PATH = "import qm5xxx, qm5xxx._native as n; print(n.load().path); print(qm5xxx.library_version())"


@installed_only
def test_installed_package_finds_its_own_library(tmp_path):
    package = Path(qm5xxx.__file__).resolve().parent
    assert simctl.REPO / "python" not in package.parents
    result = run_python(LOADED_PATH, tmp_path)
    assert result.returncode == 0, result.stderr
    path, revision = result.stdout.splitlines()
    assert Path(path).resolve() == package / "libqm5xxx.so"
    assert revision == qm5xxx.library_version()


@installed_only
def test_environment_variable_still_overrides_the_packaged_library(tmp_path):
    package = Path(qm5xxx.__file__).resolve().parent
    copy = tmp_path / "libqm5xxx-other.so"
    shutil.copyfile(package / "libqm5xxx.so", copy)
    result = run_python(LOADED_PATH, tmp_path, QM5XXX_LIBRARY=str(copy))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == str(copy)
    # A named library that is not there is an error, not a reason to take another.
    result = run_python(LOADED_PATH, tmp_path, QM5XXX_LIBRARY=str(tmp_path / "absent.so"))
    assert result.returncode != 0 and "LibraryNotFound" in result.stderr


@installed_only
def test_installed_metadata_carries_the_licence():
    meta = metadata.metadata("qm5xxx")
    assert meta["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in meta.get_all("Classifier")
    licence = [f for f in metadata.files("qm5xxx") if f.name == "LICENSE"]
    assert licence and "MIT License" in licence[0].read_text()


@pytest.mark.skipif(not os.environ.get("QM5XXX_TEST_WHEEL"), reason="no wheel named (QM5XXX_TEST_WHEEL)")
def test_wheel_is_a_platform_wheel_with_the_library():
    wheel = Path(os.environ["QM5XXX_TEST_WHEEL"])
    version = project_version()
    name, wheel_version, python, abi, platform = wheel.stem.split("-")
    assert (name, wheel_version, python, abi) == ("qm5xxx", version, "py3", "none")
    assert platform.startswith("linux_") or platform.startswith("manylinux")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        info = f"qm5xxx-{version}.dist-info"
        assert {"qm5xxx/__init__.py", "qm5xxx/libqm5xxx.so", "qm5xxx/py.typed", f"{info}/LICENSE"} <= names
        assert not any("__pycache__" in n or n.endswith(".pyc") for n in names)
        wheel_info = archive.read(f"{info}/WHEEL").decode()
        assert "Root-Is-Purelib: false" in wheel_info and f"Tag: py3-none-{platform}" in wheel_info
        assert f"\nVersion: {version}\n" in archive.read(f"{info}/METADATA").decode()
        assert archive.read("qm5xxx/_version.py").decode().count(f'"{version}"') == 1
        library = archive.read("qm5xxx/libqm5xxx.so")
    assert library[:4] == b"\x7fELF"
    assert re.search(rb"libqm5xxx\.so\.%s\b" % version.split(".")[0].encode(), library), "no SONAME in the library"
