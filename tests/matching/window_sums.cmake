# The matcher's exact window sums at the limits of their integer types, with both kernel sets.
vantrel_add_test(NAME window_sums_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_sums_test.cpp)
