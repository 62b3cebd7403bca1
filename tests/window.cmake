# The window and the program: a real Qt window (off screen without a display, else on Xvfb).
find_package(PkgConfig REQUIRED)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)

if(TARGET vantrel_window)
  vantrel_add_test(NAME window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
    LIBS vantrel_window PkgConfig::XLSXWRITER LABELS window TIMEOUT 120)
  target_compile_definitions(window_test PRIVATE VANTREL_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
