vantrel_add_test(NAME template_matcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/template_matcher_test.cpp
  TIMEOUT 1200)

# Plain search against the fast matcher on web-page-like screenshots (not a test).
add_executable(matcher_bench ${CMAKE_CURRENT_LIST_DIR}/bench/matcher_bench.cpp)
target_link_libraries(matcher_bench PRIVATE vantrel_engine)
