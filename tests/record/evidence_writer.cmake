vantrel_add_test(NAME evidence_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/evidence_writer_test.cpp)

# Timing of one evidence save and one target load; prints figures, checks nothing.
add_executable(evidence_writer_bench ${CMAKE_CURRENT_LIST_DIR}/../bench/evidence_writer_bench.cpp)
target_link_libraries(evidence_writer_bench PRIVATE vantrel_engine vantrel_test_support)
