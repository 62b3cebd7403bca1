# The run's record: result workbook, log file and the provenance text of evidence images.
vantrel_add_test(NAME run_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_record_test.cpp
                 LIBS vantrel_capture_fixture)
# LibreOffice opening the result workbook: a cold start of the office suite takes a while.
vantrel_add_test(NAME run_record_office_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_record_office_test.cpp
                 LIBS vantrel_capture_fixture LABELS libreoffice TIMEOUT 600)
