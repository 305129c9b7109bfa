# Installing the program and the KAV1X library: kavp and unkavp, the static
# and the shared library with its header, pkg-config and CMake package files,
# the man page and the bash completion. `cmake --install <build> --prefix P`
# may choose the prefix at install time: every installed file that names a
# directory finds it relative to its own place.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library's version follows its header: 0x2020 is 2.2.0.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/lib/kav1x.h kav1x_version_line REGEX "^#define KAV_VERSION 0x[0-9A-Fa-f]+")
string(REGEX REPLACE ".*0x([0-9A-Fa-f]+).*" "\\1" kav1x_version_hex "${kav1x_version_line}")
math(EXPR kav1x_version_num "0x${kav1x_version_hex}")
math(EXPR kav1x_version_major "(${kav1x_version_num} >> 12) & 15")
math(EXPR kav1x_version_minor "(${kav1x_version_num} >> 4) & 255")
math(EXPR kav1x_version_patch "${kav1x_version_num} & 15")
set(KAV1X_VERSION "${kav1x_version_major}.${kav1x_version_minor}.${kav1x_version_patch}")

# The shared library: the same sources as the static one. The version script
# exports the functions of kav1x.h and kav1x_container.h by name and hides every other symbol
# (internal entry points, helpers, inline and template code), so the header
# needs no export markers.
add_library(kav1x_shared SHARED ${KAV1X_SOURCES})
target_include_directories(kav1x_shared PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/lib>)
set_target_properties(kav1x_shared PROPERTIES
  OUTPUT_NAME kav1x
  EXPORT_NAME kav1x
  VERSION ${KAV1X_VERSION}
  SOVERSION ${kav1x_version_major}
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/kav1x.map)
target_link_options(kav1x_shared PRIVATE "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/cmake/kav1x.map")
target_link_libraries(kav1x_shared PRIVATE Threads::Threads)
target_compile_options(kav1x_shared PRIVATE -fno-exceptions)

set_target_properties(kav1x PROPERTIES EXPORT_NAME kav1x_static)

install(TARGETS kavp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kav1x kav1x_shared EXPORT kav1xTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/lib/kav1x.h ${CMAKE_CURRENT_SOURCE_DIR}/lib/kav1x_container.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# CMake package: find_package(kav1x) and kav1x::kav1x / kav1x::kav1x_static.
set(KAV1X_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kav1x)
install(EXPORT kav1xTargets NAMESPACE kav1x:: DESTINATION ${KAV1X_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kav1xConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kav1xConfig.cmake INSTALL_DESTINATION ${KAV1X_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kav1xConfigVersion.cmake
  VERSION ${KAV1X_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kav1xConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kav1xConfigVersion.cmake
  DESTINATION ${KAV1X_CMAKE_DIR})

# pkg-config: kav1x links the shared library, kav1x-static the archive. One
# file cannot serve both: --static only adds Libs.private, and -lkav1x picks
# libkav1x.so over libkav1x.a beside it. Written at install time, so that a
# prefix given only to `cmake --install --prefix` is the one the files name.
set(kav1x_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(kav1x_pc_build_dir ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig-install)
foreach(kav1x_pc_var LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kav1x_pc_var}}")
    set(kav1x_pc_${kav1x_pc_var} "${CMAKE_INSTALL_${kav1x_pc_var}}")
  else()
    set(kav1x_pc_${kav1x_pc_var} "\${prefix}/${CMAKE_INSTALL_${kav1x_pc_var}}")
  endif()
endforeach()
install(CODE "
  set(KAV1X_VERSION \"${KAV1X_VERSION}\")
  set(KAV1X_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KAV1X_PC_LIBDIR [[${kav1x_pc_LIBDIR}]])
  set(KAV1X_PC_INCLUDEDIR [[${kav1x_pc_INCLUDEDIR}]])
  foreach(kav1x_pc kav1x kav1x-static)
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/\${kav1x_pc}.pc.in\" \"${kav1x_pc_build_dir}/\${kav1x_pc}.pc\" @ONLY)
  endforeach()
")
install(FILES ${kav1x_pc_build_dir}/kav1x.pc ${kav1x_pc_build_dir}/kav1x-static.pc DESTINATION ${kav1x_pc_dir})

# Man page and bash completion.
set(KAVP_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/kavp.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completion/kavp.bash DESTINATION ${KAVP_COMPLETION_DIR} RENAME kavp)

# unkavp: a link to kavp (a name beginning with "un" decompresses by default),
# with its man page and completion linked the same way. The links are made in
# the build tree and installed as files, so that install_manifest.txt lists
# them and removing what it lists uninstalls them too.
set(kavp_links ${CMAKE_CURRENT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${kavp_links}/bin ${kavp_links}/man1 ${kavp_links}/completions)
file(CREATE_LINK kavp ${kavp_links}/bin/unkavp SYMBOLIC)
file(CREATE_LINK kavp.1 ${kavp_links}/man1/unkavp.1 SYMBOLIC)
file(CREATE_LINK kavp ${kavp_links}/completions/unkavp SYMBOLIC)
install(PROGRAMS ${kavp_links}/bin/unkavp DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${kavp_links}/man1/unkavp.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kavp_links}/completions/unkavp DESTINATION ${KAVP_COMPLETION_DIR})
