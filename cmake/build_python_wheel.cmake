# Makes the platform wheel (see cmake/python_wheel.cmake); run with cmake -P
# and PYTHON, SOURCE, LICENSE, LIBRARY, STRIP (may be empty), VERSION, STAGE
# and DIST defined.
foreach(name PYTHON SOURCE LICENSE LIBRARY VERSION STAGE DIST)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "build_python_wheel.cmake: ${name} is not set")
  endif()
endforeach()

# A clean copy of the package: its modules and marker files, no caches and no
# library that a developer may have put next to the sources.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/qm5xxx)
file(COPY ${SOURCE}/pyproject.toml ${SOURCE}/setup.py ${LICENSE} DESTINATION ${STAGE})
file(GLOB modules ${SOURCE}/qm5xxx/*.py ${SOURCE}/qm5xxx/py.typed)
file(COPY ${modules} DESTINATION ${STAGE}/qm5xxx)
file(WRITE ${STAGE}/qm5xxx/_version.py
  "\"\"\"The package's version: the project's, written in when the package was built.\"\"\"\n\n__version__ = \"${VERSION}\"\n")

# The library under the name the package looks for first, as a plain file
# (a wheel holds no symbolic links).
get_filename_component(library_name ${LIBRARY} NAME)
if(library_name MATCHES "\\.dll$")
  set(packaged_name QM_5xxx.dll)
else()
  set(packaged_name libqm5xxx.so)
endif()
configure_file(${LIBRARY} ${STAGE}/qm5xxx/${packaged_name} COPYONLY)
if(STRIP AND NOT packaged_name MATCHES "\\.dll$")
  execute_process(COMMAND ${STRIP} --strip-unneeded ${STAGE}/qm5xxx/${packaged_name} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip ${STAGE}/qm5xxx/${packaged_name} failed")
  endif()
endif()

# setuptools' PEP 517 backend, called directly: no pip, no build isolation,
# no download.
file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
          ${PYTHON} -c "import sys, setuptools.build_meta as backend; print(backend.build_wheel(sys.argv[1]))" ${DIST}
  WORKING_DIRECTORY ${STAGE}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the wheel was not built:\n${output}\n${errors}")
endif()
string(STRIP "${output}" output)
string(REGEX REPLACE ".*\n" "" wheel "${output}")
message(STATUS "Python wheel: ${DIST}/${wheel}")
