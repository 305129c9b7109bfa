# Helper programs under tests/tools/, run by hand to make fixtures; never part
# of the test run.
file(GLOB KAVP_TEST_TOOLS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tools/*.cpp)
foreach(src ${KAVP_TEST_TOOLS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE kav1x)
endforeach()
