vantrel_add_test(NAME target_images_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/target_images_test.cpp)
