vantrel_add_test(NAME evidence_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/evidence_writer_test.cpp)
