# The wording of failures for the operator, from each kind of failure that can reach the
# window or the log.
vantrel_add_test(NAME failure_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/failure_text_test.cpp
  LIBS ${VANTREL_LIBZIP})

# Write failures from the system itself (a small disk, a file-size limit, a read-only disk).
vantrel_add_test(NAME write_failure_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_failure_test.cpp
  POSIX_ONLY)
