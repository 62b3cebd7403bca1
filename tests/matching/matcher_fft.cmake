# The matcher's transforms against pocketfft's own multi-dimensional calls.
find_package(Pocketfft REQUIRED)
vantrel_add_test(NAME matcher_fft_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/matcher_fft_test.cpp
  LIBS Pocketfft::Pocketfft)
