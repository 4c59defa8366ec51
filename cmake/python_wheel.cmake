# The Python package as a platform wheel that carries the shared library:
#
#   cmake --build BUILD --target python_wheel
#     -> BUILD/python/dist/qm5xxx-<version>-py3-none-<platform>.whl
#
# The package's sources are copied to BUILD/python/src with the library
# beside its modules and the project's version written into
# qm5xxx/_version.py, and the wheel is made there by the setuptools (and
# wheel) of a Python that has them, without network access; nothing is
# written into the source tree.  The Python is QM_PYTHON if set, else the
# first of python3 on the PATH and /usr/bin/python3 that can build wheels.
set(QM_PYTHON "" CACHE FILEPATH "Python interpreter that builds the wheel (chosen as described when empty)")

set(qm_wheel_probe "import setuptools.build_meta
try:
    import setuptools.command.bdist_wheel
except ImportError:
    import wheel.bdist_wheel")
set(qm_wheel_python "")
if(QM_PYTHON)
  set(qm_wheel_candidates ${QM_PYTHON})
else()
  find_program(QM_PATH_PYTHON3 NAMES python3)
  mark_as_advanced(QM_PATH_PYTHON3)
  set(qm_wheel_candidates ${QM_PATH_PYTHON3} /usr/bin/python3)
endif()
foreach(candidate IN LISTS qm_wheel_candidates)
  if(candidate AND EXISTS ${candidate})
    execute_process(COMMAND ${candidate} -c "${qm_wheel_probe}" RESULT_VARIABLE probe OUTPUT_QUIET ERROR_QUIET)
    if(probe EQUAL 0)
      set(qm_wheel_python ${candidate})
      break()
    endif()
  endif()
endforeach()

if(qm_wheel_python)
  add_custom_target(python_wheel
    COMMAND ${CMAKE_COMMAND}
            -DPYTHON=${qm_wheel_python}
            -DSOURCE=${PROJECT_SOURCE_DIR}/python
            -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
            -DLIBRARY=$<TARGET_FILE:qm5xxx>
            -DSTRIP=${CMAKE_STRIP}
            -DVERSION=${PROJECT_VERSION}
            -DSTAGE=${PROJECT_BINARY_DIR}/python/src
            -DDIST=${PROJECT_BINARY_DIR}/python/dist
            -P ${PROJECT_SOURCE_DIR}/cmake/build_python_wheel.cmake
    DEPENDS qm5xxx
    COMMENT "Python wheel with the shared library (${qm_wheel_python})"
    VERBATIM)
else()
  add_custom_target(python_wheel
    COMMAND ${CMAKE_COMMAND} -E echo "no Python with setuptools and wheel among: ${qm_wheel_candidates} (set QM_PYTHON)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
