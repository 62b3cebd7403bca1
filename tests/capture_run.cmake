# The capture run: fake clock and scripted browser, then end to end with Chromium.

add_library(vantrel_capture_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/capture_run_fixture.cpp)
target_link_libraries(vantrel_capture_fixture PUBLIC vantrel_engine vantrel_test_support
                      PRIVATE vantrel_xlsx ${VANTREL_XLSXWRITER} ${VANTREL_HTTPLIB}
                              ${VANTREL_LIBZIP})

# One case searches a page of real pictures twice: minutes under the sanitizers.
vantrel_add_test(NAME capture_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_run_test.cpp
                 LIBS vantrel_capture_fixture TIMEOUT 600 POSIX_ONLY)

vantrel_add_test(NAME capture_run_browser_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_run_browser_test.cpp
                 LIBS vantrel_capture_fixture ${VANTREL_HTTPLIB} LABELS browser TIMEOUT 600 POSIX_ONLY)

# Soak benchmark: 300 visits of local pages, printing the visit rate and resident memory.
add_executable(capture_soak ${CMAKE_CURRENT_LIST_DIR}/bench/capture_soak.cpp)
target_link_libraries(capture_soak PRIVATE vantrel_capture_fixture)

# Benchmark of one visit of a 100,000-px page: time of the screenshot and of the search, and
# peak memory.
add_executable(tall_page_bench ${CMAKE_CURRENT_LIST_DIR}/bench/tall_page_bench.cpp)
target_link_libraries(tall_page_bench PRIVATE vantrel_capture_fixture)
