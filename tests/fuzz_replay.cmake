# Every fuzz target's seed corpus, replayed once through the target in the
# ordinary test run (tests/fuzz_replay.cpp stands in for libFuzzer), so that
# an input added to a corpus is checked on every build, sanitizers included.
file(GLOB KAVP_FUZZ_TARGETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(src ${KAVP_FUZZ_TARGETS})
  get_filename_component(target ${src} NAME_WE)
  add_executable(replay_${target} ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay.cpp ${src})
  target_link_libraries(replay_${target} PRIVATE kavp_core kav1x)
  add_test(NAME FuzzReplay.${target} COMMAND replay_${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${target})
  set_tests_properties(FuzzReplay.${target} PROPERTIES TIMEOUT 300)
endforeach()
