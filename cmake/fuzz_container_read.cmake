# The container-reader fuzz target survives fatal reports: exit() and _exit()
# are wrapped so that, inside the reader, they return to the target instead of
# ending the process. This holds for the libFuzzer build of the target and for
# its corpus replay in the tests; both exist only once their directories have
# been processed, so the option is added at the end of the top-level directory.
function(kavp_fuzz_container_read_wrap_exit)
  foreach(target fuzz_container_read replay_fuzz_container_read)
    if(TARGET ${target})
      target_link_options(${target} PRIVATE "LINKER:--wrap=exit,--wrap=_exit")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL kavp_fuzz_container_read_wrap_exit)
