# The short domain label that names a site in file names and the workbook.
vantrel_add_test(NAME url_domain_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_domain_test.cpp)
