vantrel_add_test(NAME similarity_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/similarity_text_test.cpp)
