# The wording of failures for the operator, from each kind of failure that can reach the
# window or the log.
vantrel_add_test(NAME failure_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/failure_text_test.cpp
  LIBS ${VANTREL_LIBZIP})
