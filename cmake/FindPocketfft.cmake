# Finds pocketfft, the header-only FFT library, and defines Pocketfft::Pocketfft; sources
# include it as <pocketfft_hdronly.h>. vcpkg's port `pocketfft` installs that header itself;
# Debian has no package of its own, but python3-pythran ships the same header as
# pythran/pythonic/numpy/fft/pocketfft.hpp, which a forwarding header in the build tree
# then stands in for.
find_path(Pocketfft_INCLUDE_DIR pocketfft_hdronly.h)
if(NOT Pocketfft_INCLUDE_DIR)
  find_file(Pocketfft_PYTHRAN_HEADER pythran/pythonic/numpy/fft/pocketfft.hpp
    PATHS /usr/lib/python3/dist-packages /usr/local/lib/python3/dist-packages
    NO_CACHE NO_CMAKE_FIND_ROOT_PATH)  # the host's header serves a cross build too
  if(Pocketfft_PYTHRAN_HEADER)
    set(Pocketfft_INCLUDE_DIR ${CMAKE_BINARY_DIR}/pocketfft)
    file(CONFIGURE OUTPUT ${Pocketfft_INCLUDE_DIR}/pocketfft_hdronly.h
      CONTENT "#include \"${Pocketfft_PYTHRAN_HEADER}\"\n" @ONLY)
  endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Pocketfft REQUIRED_VARS Pocketfft_INCLUDE_DIR)

if(Pocketfft_FOUND AND NOT TARGET Pocketfft::Pocketfft)
  add_library(Pocketfft::Pocketfft INTERFACE IMPORTED)
  set_target_properties(Pocketfft::Pocketfft PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${Pocketfft_INCLUDE_DIR}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${Pocketfft_INCLUDE_DIR})
  # Pythran's copy calls aligned_alloc with sizes that are not multiples of the alignment, and
  # on mingw where the C library has none; its users mend that around the include. pocketfft's
  # own header (vcpkg's) defines an aligned_alloc of its own that handles both.
  if(Pocketfft_INCLUDE_DIR STREQUAL "${CMAKE_BINARY_DIR}/pocketfft")
    set_target_properties(Pocketfft::Pocketfft PROPERTIES
      INTERFACE_COMPILE_DEFINITIONS VANTREL_POCKETFFT_FROM_PYTHRAN=1)
  endif()
endif()
