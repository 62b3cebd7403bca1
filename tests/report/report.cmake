# The client's proof: tear sheets and the run's report, read back with pngcheck and poppler.
if(TARGET vantrel_report)
  vantrel_add_test(NAME report_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_test.cpp
                   LIBS vantrel_report vantrel_capture_fixture TIMEOUT 300 POSIX_ONLY)
  # A report writer killed while it rewrites: its own program, since it forks.
  vantrel_add_test(NAME report_fault_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_fault_test.cpp
                   LIBS vantrel_report TIMEOUT 300 POSIX_ONLY)
  # The same files on every platform, Windows under Wine included (with the window's display
  # there, which its platform plugin needs).
  find_package(ZLIB REQUIRED)
  vantrel_add_test(NAME report_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_files_test.cpp
                   LIBS vantrel_report ZLIB::ZLIB LABELS window TIMEOUT 120)

  # Cost of rewriting the report after a visit with 1, 10 and 50 detections; prints figures.
  add_executable(run_report_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/run_report_bench.cpp)
  target_link_libraries(run_report_bench PRIVATE vantrel_report vantrel_test_support)
endif()
