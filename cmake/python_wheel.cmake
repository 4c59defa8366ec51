# The Python package as a platform wheel that carries the shared library:
#
#   cmake --build BUILD --target python_wheel
#     -> BUILD/python/dist/qm5xxx-<version>-py3-none-<platform>.whl
#
# The package's sources are copied to BUILD/python/src with the library
# beside its modules and the project's version written into
# qm5xxx/_version.py, and the wheel is made there by setuptools (and wheel)
# of the Python named by QM_PYTHON, without network access; nothing is
# written into the source tree.
set(QM_PYTHON "" CACHE FILEPATH "Python interpreter that builds the wheel (python3 on the PATH when empty)")
if(QM_PYTHON)
  set(qm_wheel_python ${QM_PYTHON})
else()
  find_program(qm_wheel_python NAMES python3 python)
endif()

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
    COMMENT "Python wheel with the shared library"
    VERBATIM)
endif()
