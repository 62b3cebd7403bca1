# Pages made of the pictures Debian packages ship (tests/support/ad_pages.h). Minutes of
# searching: the sanitizer build leaves them out (label slow), its runs reach the unit too.
vantrel_add_test(NAME match_confirmation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/match_confirmation_test.cpp
  LABELS slow
  POSIX_ONLY
  TIMEOUT 1800)

# Trust in a detection and its cost on the same pages (not a test).
if(NOT WIN32)
  add_executable(confirmation_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/confirmation_bench.cpp)
  target_link_libraries(confirmation_bench PRIVATE vantrel_engine vantrel_test_support)
endif()
