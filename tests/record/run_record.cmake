# The run's record: result workbook, log file and the provenance text of evidence images.
vantrel_add_test(NAME run_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_record_test.cpp
                 LIBS vantrel_capture_fixture)
# LibreOffice opening the result workbook: a cold start of the office suite takes a while.
vantrel_add_test(NAME run_record_office_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_record_office_test.cpp
                 LIBS vantrel_capture_fixture LABELS libreoffice TIMEOUT 600)

# Cost of rewriting the result workbook after a visit; prints figures, checks nothing.
add_executable(run_record_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/run_record_bench.cpp)
target_link_libraries(run_record_bench PRIVATE vantrel_engine vantrel_test_support)

# Provenance notes in PNG files, read back with Python's PIL.
vantrel_add_test(NAME png_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_text_test.cpp)
