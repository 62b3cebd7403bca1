# The small shared primitives: the byte formats (PNG layout, UTF-8) and, of the operating-system
# layer, atomic files, the machine's memory, free file names.
vantrel_add_test(NAME os_primitives_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/png_format_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/utf8_text_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/atomic_file_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/system_memory_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/fs_util_test.cpp)
