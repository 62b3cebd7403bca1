# Child processes with extra pipes and owner locks, against real programs of the system. POSIX
# only: they count this process's descriptors in /proc; the Windows halves run under Wine
# (tests/windows).

vantrel_add_test(NAME process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp POSIX_ONLY)
