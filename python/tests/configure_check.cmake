# Configures the project where the Python pieces are missing: without the
# test packages and without Python itself the configuration still succeeds,
# says what is left out and what to install; asking for the package without
# Python is an error. Run by CTest as `cmake -P` with SOURCE_DIR, WORK_DIR,
# C_COMPILER and CXX_COMPILER.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/fake/dask)
# A dask that cannot be imported stands for the missing Debian packages.
file(WRITE ${WORK_DIR}/fake/dask/__init__.py "raise ImportError('not installed')\n")

function(configure_case name expect_status expect_text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${WORK_DIR}/fake
      ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${name} -DCMAKE_C_COMPILER=${C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps warnings: compare word by word.
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out} ${err}")
  if(expect_status EQUAL 0 AND NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: configuring failed (${status}):\n${err}")
  elseif(NOT expect_status EQUAL 0 AND status EQUAL 0)
    message(FATAL_ERROR "${name}: configuring succeeded where it must fail")
  endif()
  string(FIND "${said}" "${expect_text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${name}: no \"${expect_text}\" in:\n${out}\n${err}")
  endif()
  message(STATUS "${name}: as expected")
endfunction()

configure_case(no_test_packages 0
  "Python test packages not found for /usr/bin/python3: the Python tests are not built. Install them (Debian: apt-get install python3-pytest python3-dask")
configure_case(no_python 0
  "Python 3 with its headers not found: the Python package and its tests are not built. Install them (Debian: apt-get install python3-dev)"
  -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
configure_case(python_required 1 "Python3" -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON -DKAVP_PYTHON=ON)
file(REMOVE_RECURSE ${WORK_DIR})
