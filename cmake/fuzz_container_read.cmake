# The container-reader fuzz target survives fatal reports: exit() and _exit()
# are wrapped so that, inside the reader, they return to the target instead of
# ending the fuzzer. The target exists only once fuzz/ has been processed, so
# the option is added at the end of the top-level directory.
if(KAVP_FUZZ)
  function(kavp_fuzz_container_read_wrap_exit)
    if(TARGET fuzz_container_read)
      target_link_options(fuzz_container_read PRIVATE "LINKER:--wrap=exit,--wrap=_exit")
    endif()
  endfunction()
  cmake_language(DEFER CALL kavp_fuzz_container_read_wrap_exit)
endif()
