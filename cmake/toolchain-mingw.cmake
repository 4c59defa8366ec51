# Shared part of the Windows cross builds (cmake/toolchain-mingw32.cmake and
# cmake/toolchain-mingw64.cmake set QM_MINGW_PREFIX, QM_WINE and the processor
# first).
#
# The compiler is clang for the mingw-w64 target, with the mingw-w64 headers
# and import libraries and the runtime of mingw-w64's gcc (posix thread
# model: GoogleTest needs std::mutex); the linker is lld.  That pair writes
# debug information Windows debuggers read: CodeView, gathered into a PDB
# beside QM_5xxx.dll (cmake/windows_dll.cmake).  The compiler's runtime
# (libgcc, libstdc++, winpthread) is linked statically, so QM_5xxx.dll and
# the test programs need no mingw DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)

set(QM_MINGW_SYSROOT /usr/${QM_MINGW_PREFIX})
# gcc's own directory for the target: libgcc, libstdc++ and its headers.
file(GLOB QM_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${QM_MINGW_PREFIX}/*-posix)
list(SORT QM_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET QM_MINGW_GCC_DIRS 0 QM_MINGW_GCC_DIR)
if(NOT IS_DIRECTORY "${QM_MINGW_GCC_DIR}/include/c++")
  message(FATAL_ERROR "no mingw-w64 gcc runtime (posix threads) under /usr/lib/gcc/${QM_MINGW_PREFIX}"
                      " (Debian: g++-mingw-w64-${QM_MINGW_PACKAGE_ARCH}-posix)")
endif()

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QM_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${QM_MINGW_PREFIX})
set(CMAKE_SYSROOT ${QM_MINGW_SYSROOT})
set(CMAKE_RC_COMPILER ${QM_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${QM_MINGW_PREFIX}-dlltool)

set(CMAKE_C_FLAGS_INIT "-gcodeview")
set(CMAKE_CXX_FLAGS_INIT "-gcodeview -isystem ${QM_MINGW_GCC_DIR}/include/c++ -isystem ${QM_MINGW_GCC_DIR}/include/c++/${QM_MINGW_PREFIX} -isystem ${QM_MINGW_GCC_DIR}/include/c++/backward")
# -B: gcc's crtbegin.o and crtend.o, which register the DWARF unwind tables
# that the x86 exception handling of libgcc needs.  (The compile flags reach
# the link line too, where -gcodeview has nothing to do.)
set(qm_link "-fuse-ld=lld -static -B${QM_MINGW_GCC_DIR} -L${QM_MINGW_GCC_DIR} -lpthread -Wno-unused-command-line-argument")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${qm_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${qm_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${qm_link}")

set(CMAKE_FIND_ROOT_PATH ${QM_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the Windows programs under Wine (QM_WINE: wine for 32-bit
# programs, wine64 for 64-bit ones), each run in a network namespace, a Wine
# prefix and a wineserver of its own: scripts/lib/wine-run.sh.
get_filename_component(QM_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_WINE_RUN} ${QM_WINE})
