# Cross build for 32-bit Windows (i686, mingw-w64):
#   cmake -S . -B build/mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
# Compiler, linker and runtime: see cmake/toolchain-mingw.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QM_MINGW_PREFIX i686-w64-mingw32 CACHE STRING "mingw-w64 target triplet of the cross tools")
set(QM_MINGW_PACKAGE_ARCH i686)
set(QM_WINE /usr/lib/wine/wine CACHE FILEPATH "Wine for 32-bit Windows programs (the tests)")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
