# The DevTools client: its protocol layer on byte strings, and the whole client against the
# system's Chromium on pages served from 127.0.0.1.
find_package(nlohmann_json 3 REQUIRED)

vantrel_add_test(NAME cdp_protocol_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdp_protocol_test.cpp
  LIBS nlohmann_json::nlohmann_json)
