# The XLSX reader on its own: raw zip packages written by the tests, workbooks written by
# libxlsxwriter, and the collected workbooks of tests/data/xlsx.

# new_count.cpp counts what the program asks of operator new, for the memory-bound test.
vantrel_add_test(NAME xlsx_reader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xlsx_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/new_count.cpp LIBS vantrel_xlsx ${VANTREL_LIBZIP} ${VANTREL_XLSXWRITER})
