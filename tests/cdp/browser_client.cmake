# The DevTools protocol on byte strings, the PNG joining of page capture, and the whole client against the
# system's Chromium on pages served from 127.0.0.1.
find_package(nlohmann_json 3 CONFIG REQUIRED)

vantrel_add_test(NAME cdp_protocol_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdp_protocol_test.cpp
  LIBS vantrel_cdp nlohmann_json::nlohmann_json)

find_package(ZLIB REQUIRED)
vantrel_add_test(NAME png_stitch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_stitch_test.cpp
  LIBS vantrel_page_capture ZLIB::ZLIB ${OpenCV_LIBS})

add_executable(browser_client_probe ${CMAKE_CURRENT_LIST_DIR}/browser_client_probe.cpp)
target_link_libraries(browser_client_probe PRIVATE vantrel_page_capture)

vantrel_add_test(NAME browser_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_client_test.cpp
  LIBS vantrel_page_capture vantrel_browser vantrel_cdp nlohmann_json::nlohmann_json ${VANTREL_HTTPLIB}
  LABELS browser
  TIMEOUT 600 POSIX_ONLY)
if(TARGET browser_client_test)
  target_compile_definitions(browser_client_test PRIVATE
    VANTREL_BROWSER_PROBE="$<TARGET_FILE:browser_client_probe>")
  add_dependencies(browser_client_test browser_client_probe)
endif()

# Not a test: prints how our client compares with Playwright (see tests/bench/).
add_executable(browser_client_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/browser_client_bench.cpp)
target_link_libraries(browser_client_bench PRIVATE vantrel_page_capture nlohmann_json::nlohmann_json ${VANTREL_HTTPLIB})
# Only the header-only parts of the test support: the bench does not link the engine.
target_include_directories(browser_client_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_definitions(browser_client_bench PRIVATE VANTREL_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}/../bench")
