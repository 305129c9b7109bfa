# Programs the container tests run as processes of their own (tests/probes/*.cpp): a library
# user under a memory limit or with the read-fault shim preloaded.
file(GLOB KAVP_PROBES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/probes/*.cpp)
foreach(src ${KAVP_PROBES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE kav1x)
endforeach()
if(TARGET test_container_threads)
  add_dependencies(test_container_threads container_probe kavp_shim_eio)
  target_compile_definitions(test_container_threads PRIVATE
    KAV_CONTAINER_PROBE="$<TARGET_FILE:container_probe>" KAVP_SHIM_EIO="$<TARGET_FILE:kavp_shim_eio>")
endif()
