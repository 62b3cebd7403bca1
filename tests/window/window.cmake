# The window and the program: a real Qt window (off screen without a display, else on Xvfb).
find_package(PkgConfig)  # only for X11, which only Linux has

if(TARGET vantrel_window)
  vantrel_add_test(NAME window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
    LIBS vantrel_window ${VANTREL_XLSXWRITER} LABELS window TIMEOUT 120)
endif()

# The real program under X with real Chromium.
if(PkgConfig_FOUND AND NOT WIN32)  # a cross build would find the host's
  pkg_check_modules(X11 IMPORTED_TARGET x11)
endif()
if(TARGET vantrel_gui_progress AND TARGET vantrel_demo_sites AND X11_FOUND)
  vantrel_add_test(NAME window_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_e2e_test.cpp
    LIBS PkgConfig::X11 LABELS browser TIMEOUT 600 POSIX_ONLY)
  target_compile_definitions(window_e2e_test PRIVATE
    VANTREL_GUI_PROGRAM="$<TARGET_FILE:vantrel_gui_progress>"
    VANTREL_DEMO_SITES="$<TARGET_FILE:vantrel_demo_sites>"
    VANTREL_DEMO_DIR="${PROJECT_SOURCE_DIR}/demo")
  add_dependencies(window_e2e_test vantrel_gui_progress vantrel_demo_sites)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  # A Linux build that cannot run the program end to end would pass its tests without it.
  message(FATAL_ERROR "The program's end-to-end test cannot be built: it needs the program, "
    "the demo workbook tool and X11 (libx11-dev; scripts/install-deps.sh installs it).")
endif()
