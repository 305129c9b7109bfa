# The symbol test reads the static library's objects with binutils.
if(TARGET test_library_symbols)
  add_dependencies(test_library_symbols kav1x)
  target_compile_definitions(test_library_symbols PRIVATE KAV1X_ARCHIVE="$<TARGET_FILE:kav1x>")
endif()
