# A tiny program that prints the working paths, copied around by the settings tests.
add_executable(vantrel_paths_probe ${CMAKE_CURRENT_LIST_DIR}/settings_probe.cpp)
target_link_libraries(vantrel_paths_probe PRIVATE vantrel_engine vantrel_os)

# The tests start the probe through popen, which only POSIX has.
vantrel_add_test(NAME settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp POSIX_ONLY)
if(TARGET settings_test)
  target_compile_definitions(settings_test PRIVATE
    VANTREL_PATHS_PROBE="$<TARGET_FILE:vantrel_paths_probe>"
    VANTREL_TEST_BINARY_DIR="$<TARGET_FILE_DIR:settings_test>")
  add_dependencies(settings_test vantrel_paths_probe)
endif()
