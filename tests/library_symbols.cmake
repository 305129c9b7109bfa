# The symbol test reads the static library's objects with binutils; a sanitizer
# build's objects carry writable data of the instrumentation.
if(TARGET test_library_symbols)
  add_dependencies(test_library_symbols kav1x)
  if(CMAKE_CXX_FLAGS MATCHES "sanitize")
    set(kav1x_instrumented 1)
  else()
    set(kav1x_instrumented 0)
  endif()
  target_compile_definitions(test_library_symbols PRIVATE KAV1X_ARCHIVE="$<TARGET_FILE:kav1x>"
    KAV1X_INSTRUMENTED=${kav1x_instrumented})
endif()
