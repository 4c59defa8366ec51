"""Build hooks for setuptools (the metadata is in pyproject.toml).

A package that carries the native library (libqm5xxx.so or QM_5xxx.dll next
to its modules, as the build target ``python_wheel`` puts it there) makes a
platform wheel: any Python 3 (the library is loaded through ctypes), this
platform only.  Without the library it is a pure wheel.
"""

from pathlib import Path

from setuptools import setup

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 takes it from wheel
    from wheel.bdist_wheel import bdist_wheel

NATIVE = ("libqm5xxx.so", "libqm5xxx.so.1", "QM_5xxx.dll")


def carries_library() -> bool:
    package = Path(__file__).resolve().parent / "qm5xxx"
    return any((package / name).exists() for name in NATIVE)


class PlatformWheel(bdist_wheel):
    def finalize_options(self):
        if carries_library():
            # Installed into the platform's library directory, like a
            # package with extension modules.
            self.distribution.has_ext_modules = lambda: True
        super().finalize_options()

    def get_tag(self):
        python, abi, platform = super().get_tag()
        if carries_library():
            return "py3", "none", platform
        return python, abi, platform


setup(cmdclass={"bdist_wheel": PlatformWheel})
