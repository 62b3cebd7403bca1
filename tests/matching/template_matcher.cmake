vantrel_add_test(NAME template_matcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/template_matcher_test.cpp
  TIMEOUT 1200)

# Plain search against the fast matcher on web-page-like screenshots (not a test).
# matcher_bench_baseline.cpp is the bound round as it stood before pocketfft,
# matcher_bench_today.cpp the search before its workers followed the PC, for timing both
# beside the search as it is.
add_executable(matcher_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/matcher_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bench/matcher_bench_baseline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bench/matcher_bench_today.cpp)
target_link_libraries(matcher_bench PRIVATE vantrel_engine vantrel_os)
if(MSVC)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../bench/matcher_bench_baseline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bench/matcher_bench_today.cpp PROPERTIES COMPILE_OPTIONS /fp:precise)
else()
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../bench/matcher_bench_baseline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bench/matcher_bench_today.cpp
    PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
endif()

vantrel_add_test(NAME matcher_self_check_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/matcher_self_check_test.cpp)
