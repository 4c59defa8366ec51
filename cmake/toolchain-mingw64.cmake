# Cross build for 64-bit Windows (x86_64, mingw-w64):
#   cmake -S . -B build/mingw64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# Compiler, linker and runtime: see cmake/toolchain-mingw.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QM_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "mingw-w64 target triplet of the cross tools")
set(QM_MINGW_PACKAGE_ARCH x86-64)
set(QM_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine for 64-bit Windows programs (the tests)")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
