vantrel_add_test(NAME template_matcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/template_matcher_test.cpp
  TIMEOUT 300)
