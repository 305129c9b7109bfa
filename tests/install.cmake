# The install test installs this build tree into a temporary prefix and
# builds small programs against the result, with the compiler and flags of
# this build (a sanitizer build needs its runtime in the consumers too).
if(TARGET test_install)
  add_dependencies(test_install kavp kav1x kav1x_shared)
  target_compile_definitions(test_install PRIVATE
    KAVP_BUILD_DIR="${CMAKE_BINARY_DIR}"
    KAVP_CMAKE="${CMAKE_COMMAND}"
    KAVP_CC="${CMAKE_C_COMPILER}"
    KAVP_CXX="${CMAKE_CXX_COMPILER}"
    KAVP_C_FLAGS="${CMAKE_C_FLAGS}"
    KAVP_LD_FLAGS="${CMAKE_EXE_LINKER_FLAGS}"
    KAVP_INSTALL_BINDIR="${CMAKE_INSTALL_BINDIR}"
    KAVP_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    KAVP_INSTALL_INCLUDEDIR="${CMAKE_INSTALL_INCLUDEDIR}"
    KAVP_INSTALL_MANDIR="${CMAKE_INSTALL_MANDIR}"
    KAVP_INSTALL_DATADIR="${CMAKE_INSTALL_DATADIR}")
endif()
