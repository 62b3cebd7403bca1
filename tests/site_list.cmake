# The site list. Workbooks are made at test time with
# libxlsxwriter, or written as raw zip packages for layouts no library writes on request;
# tests/data/xlsx holds workbooks from real spreadsheet programs.

vantrel_add_test(NAME site_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/site_list_test.cpp
  LIBS ${VANTREL_LIBZIP} ${VANTREL_XLSXWRITER})

# Prints how long the largest collected workbook and a generated long list take to read.
add_executable(site_list_bench ${CMAKE_CURRENT_LIST_DIR}/bench/site_list_bench.cpp)
target_link_libraries(site_list_bench PRIVATE vantrel_engine vantrel_xlsx vantrel_test_support ${VANTREL_LIBZIP} ${VANTREL_XLSXWRITER})
target_compile_definitions(site_list_bench PRIVATE VANTREL_TEST_DATA_DIR="${VANTREL_TEST_DATA_DIR}")
