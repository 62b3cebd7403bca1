# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads); the programs run
# under Wine.
#
# With VANTREL_WINDOWS_PREFIX (a cache variable or the environment variable: the folder that
# scripts/build-windows-prefix.sh prints), the whole program is built against the DLLs in that
# prefix (the `mingw` preset). Every module then shares one C++ runtime, the DLLs of GCC
# (libstdc++-6, libgcc_s_seh-1, libwinpthread-1), since Qt and OpenCV are DLLs built against
# them and a C++ object or exception crossing from one runtime into another is undefined.
# Without it only the units with no third-party library are built (scripts/test-windows.sh's
# first part), each linked statically into a program that needs no DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VANTREL_WINDOWS_PREFIX AND DEFINED ENV{VANTREL_WINDOWS_PREFIX})
  set(VANTREL_WINDOWS_PREFIX "$ENV{VANTREL_WINDOWS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_WINDOWS_PREFIX)

if(VANTREL_WINDOWS_PREFIX)
  set(CMAKE_FIND_ROOT_PATH ${VANTREL_WINDOWS_PREFIX})
  # Qt's CMake files find the host tools (moc, rcc, uic) of Debian's Qt of the same version.
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
else()
  set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
  # Static runtime libraries, so that no DLL has to sit beside the programs.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
endif()
# GCC keeps the stack of 64-bit Windows code aligned to 16 bytes only, so an AVX value it
# spills there may sit unaligned: let the assembler write every aligned vector move as an
# unaligned one (the matcher's AVX2 kernels).
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
