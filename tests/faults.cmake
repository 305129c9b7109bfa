# The read-fault shim preloaded into the program by test_faults. It is built
# without sanitizers: it only forwards to the real calls, and an instrumented
# preload would have to come before the sanitizer runtime.
add_library(kavp_shim_eio SHARED ${CMAKE_CURRENT_LIST_DIR}/shim_eio.c)
target_compile_options(kavp_shim_eio PRIVATE -fno-sanitize=all)
target_link_options(kavp_shim_eio PRIVATE -fno-sanitize=all)
target_link_libraries(kavp_shim_eio PRIVATE ${CMAKE_DL_LIBS})

foreach(t test_faults test_progress test_threads)
  if(TARGET ${t})
    add_dependencies(${t} kavp_shim_eio)
    target_compile_definitions(${t} PRIVATE KAVP_SHIM_EIO="$<TARGET_FILE:kavp_shim_eio>")
  endif()
endforeach()
