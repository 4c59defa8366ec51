# Debian packages made by CPack from the install components (included by the
# top-level CMakeLists.txt before include(CPack) on non-Windows systems):
#
#   libqm5xxx1     component runtime      the shared library
#   libqm5xxx-dev  component development  headers, pkg-config, CMake package, libqm5xxx.so
#   qm5xxx-tools   component tools        qm5xxx, qm5xxx-sim (with their manual pages and
#                                         completion where the build installs them),
#                                         qm5xxx-json(7) and the example lab
#
#   cmake -S . -B build/deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/deb && (cd build/deb && cpack -G DEB)
#
# Configured with the prefix /usr the library goes to the multiarch directory
# (/usr/lib/<triplet>), as Debian's own libraries do; scripts/test.d/25-debian
# also gives the compiler Debian's hardening flags (dpkg-buildflags).  The
# version is the project's; the packages carry revision QM_DEBIAN_REVISION of
# it, and the development and tool packages depend on exactly that version of
# the library package.

set(QM_PACKAGE_CONTACT "The QM_5xxx developers <qm5xxx@example.org>" CACHE STRING
  "Maintainer of the Debian packages (name <address>)")
set(QM_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")

set(CPACK_PACKAGE_NAME qm5xxx)
set(CPACK_PACKAGE_VENDOR "The QM_5xxx developers")
set(CPACK_PACKAGE_CONTACT "${QM_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QM_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the library package (the only one holding a shared
# object), so that packages built against it depend on this version or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(QM_DEBIAN_VERSION "${PROJECT_VERSION}-${QM_DEBIAN_REVISION}")
set(QM_DEBIAN_LIBRARY libqm5xxx${PROJECT_VERSION_MAJOR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QM_DEBIAN_LIBRARY})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"driver library for the 5xxx measurement and control units
Through this library applications drive the 5xxx series of small
Ethernet-attached measurement and control units: analog input and output,
digital I/O, the two-input/one-output unit and the clocked link unit; it also
finds a unit by its MAC address and gives it a new IP address.  Every call is
synchronous and bounded by the library's wait time.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqm5xxx-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${QM_DEBIAN_LIBRARY} (= ${QM_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"driver library for the 5xxx measurement and control units (development)
Through this library applications drive the 5xxx series of small
Ethernet-attached measurement and control units.
.
This package holds the C and C++ headers, the pkg-config file, the CMake
package (find_package(qm5xxx), target qm5xxx::qm5xxx) and the link for
building programs against the library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qm5xxx-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
# The programs have the library linked in: their dependencies are what
# dpkg-shlibdeps finds they link (the C and C++ run-time libraries, the HTTP
# library of the panel, the MQTT library of the gateway), not the library package.
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"command-line tool and unit simulator for the 5xxx units
qm5xxx drives every kind of 5xxx measurement and control unit from the
command line (analog input and output, digital I/O, the clocked link unit,
discovery and address assignment), with text or JSON output; qm5xxx panel
serves a test panel to a browser on this machine (a card per unit, live
plots, outputs at a click); qm5xxx gateway publishes a lab's units to an
MQTT broker and as Prometheus metrics.
.
qm5xxx-sim simulates units of every kind on local addresses, so that
programs using the library can be tried and tested without hardware.
.
qm5xxx-json(7) describes the JSON output; an example lab is in
/usr/share/doc/qm5xxx-tools/examples.")

# The library package activates dpkg's ldconfig trigger, which refreshes the
# dynamic linker's cache.  CPack also writes a postinst and a postrm that run
# ldconfig for a package with a shared library in /usr/lib, which Debian
# replaced by the trigger; a step after the packages are made takes them out
# (cmake/debian_drop_ldconfig.cmake).
set(QM_DEBIAN_CONTROL ${PROJECT_BINARY_DIR}/debian)
file(WRITE ${QM_DEBIAN_CONTROL}/control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${QM_DEBIAN_CONTROL}/control/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_drop_ldconfig.cmake)

# Every package carries /usr/share/doc/<package>/copyright (the licence, in
# the machine-readable form) and changelog.Debian.gz.  These are installed
# only into the packages, not by a plain cmake --install.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE qm_license)
string(REGEX REPLACE "\n+$" "" qm_license "${qm_license}")
string(REGEX REPLACE "\n\n" "\n.\n" qm_license "${qm_license}")
string(REGEX REPLACE "\n" "\n " qm_license "${qm_license}")
file(WRITE ${QM_DEBIAN_CONTROL}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${QM_PACKAGE_CONTACT}

Files: *
Copyright: 2026 The QM_5xxx developers
License: Expat
 ${qm_license}
")

find_program(QM_GZIP gzip)
string(TIMESTAMP qm_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component runtime development tools)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(dir ${QM_DEBIAN_CONTROL}/${package})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/changelog.Debian
"${package} (${QM_DEBIAN_VERSION}) unstable; urgency=medium

  * Built from the ${PROJECT_NAME} ${PROJECT_VERSION} sources.

 -- ${QM_PACKAGE_CONTACT}  ${qm_changelog_date}
")
  if(QM_GZIP)
    execute_process(COMMAND ${QM_GZIP} -9nf ${dir}/changelog.Debian RESULT_VARIABLE gzip_status)
    if(NOT gzip_status EQUAL 0)
      message(FATAL_ERROR "gzip ${dir}/changelog.Debian failed")
    endif()
  else()
    message(WARNING "gzip not found: the Debian packages carry no changelog")
  endif()
  install(FILES ${QM_DEBIAN_CONTROL}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(EXISTS ${dir}/changelog.Debian.gz)
    install(FILES ${dir}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
