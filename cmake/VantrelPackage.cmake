# The program as a portable folder: the executable with its DLLs, a sample sites.xlsx, an empty
# targets folder and a short Korean read-me. `cmake --install` lays it out; CPack zips it
# (the Windows preset's package step). On Windows the executable carries an application
# manifest and a version resource.
if(NOT TARGET vantrel_gui_progress)
  return()
endif()

# packaging/sites.xlsx: the Korean header row and two example rows for the operator to replace.
set(packaging ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  if(MSVC)
    # The linker merges a manifest given as a source into its own.
    target_sources(vantrel_gui_progress PRIVATE ${packaging}/windows/vantrel.manifest)
    set(VANTREL_MANIFEST_LINE "")
  else()
    set(VANTREL_MANIFEST_LINE "1 24 \"${packaging}/windows/vantrel.manifest\"")
  endif()
  configure_file(${packaging}/windows/version.rc.in ${PROJECT_BINARY_DIR}/vantrel_version.rc @ONLY)
  target_sources(vantrel_gui_progress PRIVATE ${PROJECT_BINARY_DIR}/vantrel_version.rc)
endif()

# One flat folder: everything beside the executable, which is where the program looks.
install(TARGETS vantrel_gui_progress RUNTIME DESTINATION .)
install(FILES ${packaging}/sites.xlsx ${packaging}/읽어보기.txt DESTINATION .)
install(DIRECTORY DESTINATION targets)

if(MSVC)
  # The DLLs of the imported targets (OpenCV, libzip, pugixml), then Qt's with its platform
  # plugin.
  install(FILES $<TARGET_RUNTIME_DLLS:vantrel_gui_progress> DESTINATION .)
  # Libraries found by file rather than as imported DLL targets (libxlsxwriter, zlib) and what
  # they load in turn: every DLL the executable imports that vcpkg's bin folder holds, as the
  # mingw build finds them.
  set(vcpkg_bin "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
  install(CODE "set(vcpkg_bin \"${vcpkg_bin}\")")
  install(CODE [[
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GET_RUNTIME_DEPENDENCIES
      EXECUTABLES "${root}/vantrel_gui_progress.exe"
      DIRECTORIES "${vcpkg_bin}"
      PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
      POST_EXCLUDE_REGEXES "[/\\][Ss][Yy][Ss][Tt][Ee][Mm]32[/\\]" "[/\\][Ww][Ii][Nn][Ss][Xx][Ss][/\\]"
      RESOLVED_DEPENDENCIES_VAR found)
    foreach(dll IN LISTS found)
      file(INSTALL "${dll}" DESTINATION "${root}")
    endforeach()
  ]])
  set(CMAKE_INSTALL_BINDIR .)
  qt_generate_deploy_app_script(TARGET vantrel_gui_progress OUTPUT_SCRIPT deploy_script
    NO_TRANSLATIONS NO_COMPILER_RUNTIME)
  install(SCRIPT ${deploy_script})
  # The Visual C++ runtime, so that the folder runs on a machine without it.
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
  include(InstallRequiredSystemLibraries)
  # Every library's licence as vcpkg keeps it (share/<port>/copyright), pocketfft's notice and
  # the read-me of the folder.
  foreach(port qtbase opencv4 libzip pugixml nlohmann-json zlib libxlsxwriter libpng
          libjpeg-turbo pocketfft)
    set(copyright "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/share/${port}/copyright")
    if(EXISTS "${copyright}")
      install(FILES "${copyright}" DESTINATION licenses/${port})
    endif()
  endforeach()
  install(DIRECTORY ${packaging}/windows/licenses/pocketfft DESTINATION licenses)
  install(FILES ${packaging}/windows/licenses/README.txt DESTINATION licenses)
elseif(WIN32)
  # mingw-w64 against the prefix of scripts/build-windows-prefix.sh. Qt's platform plugin and
  # its native style, by target (Qt 6.4's deployment script needs a newer Qt for a cross build).
  # Imported targets belong to the folder that found them: Qt is found here too.
  find_package(Qt6 CONFIG REQUIRED COMPONENTS Widgets)
  install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)
  # Every DLL the program and the plugins load, found by reading their import tables: the
  # libraries' own DLLs and those of GCC's runtime that the linked list would miss.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
    OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
    OUTPUT_VARIABLE winpthread OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(gcc_dlls "${libstdcxx}" DIRECTORY)
  get_filename_component(winpthread_dir "${winpthread}" DIRECTORY)
  set(VANTREL_DLL_DIRS "${VANTREL_WINDOWS_PREFIX}/bin;${gcc_dlls};${winpthread_dir}")
  install(CODE "
    set(dll_dirs \"${VANTREL_DLL_DIRS}\")
    set(objdump \"${CMAKE_OBJDUMP}\")
    set(strip_tool \"${CMAKE_STRIP}\")")
  install(CODE [[
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${objdump}")
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB plugins "${root}/platforms/*.dll" "${root}/styles/*.dll")
    # The PE reader gives the names in lower case, which a case-sensitive file system does not
    # find (Qt6Core.dll): such names are looked up case-blind in the folders, and what that
    # finds is read in turn, until nothing new turns up.
    # (An install script runs under CMake's oldest policies: no constants in while(), no
    # IN_LIST.)
    # Every DLL of the folders once, by its lower-case name (the first folder wins).
    set(dll_names "")
    set(dll_paths "")
    foreach(dir IN LISTS dll_dirs)
      file(GLOB candidates "${dir}/*.dll")
      foreach(candidate IN LISTS candidates)
        get_filename_component(candidate_name "${candidate}" NAME)
        string(TOLOWER "${candidate_name}" candidate_name)
        list(FIND dll_names "${candidate_name}" seen)
        if(seen EQUAL -1)
          list(APPEND dll_names "${candidate_name}")
          list(APPEND dll_paths "${candidate}")
        endif()
      endforeach()
    endforeach()
    set(matched "")
    set(searching ON)
    while(searching)
      file(GET_RUNTIME_DEPENDENCIES
        EXECUTABLES "${root}/vantrel_gui_progress.exe" LIBRARIES ${plugins} ${matched}
        DIRECTORIES ${dll_dirs}
        RESOLVED_DEPENDENCIES_VAR found UNRESOLVED_DEPENDENCIES_VAR unresolved)
      set(searching OFF)
      set(system "")
      foreach(name IN LISTS unresolved)
        set(hit "")
        list(FIND dll_names "${name}" index)
        if(NOT index EQUAL -1)
          list(GET dll_paths ${index} hit)
        endif()
        list(FIND matched "${hit}" known)
        if(NOT hit)
          list(APPEND system "${name}")
        elseif(known EQUAL -1)
          list(APPEND matched "${hit}")
          set(searching ON)
        endif()
      endforeach()
    endwhile()
    foreach(dll IN LISTS found matched)
      file(INSTALL "${dll}" DESTINATION "${root}")
      get_filename_component(name "${dll}" NAME)
      if(strip_tool AND CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND "${strip_tool}" --strip-unneeded "${root}/${name}")
      endif()
    endforeach()
    # What is left is Windows' own (KERNEL32.dll and the like); the smoke test starts the
    # folder with no other DLL in reach.
    message(STATUS "DLLs left to Windows: ${system}")
  ]])
  # Every library's licence, GCC's runtime exception and the written offer of Qt's source.
  install(DIRECTORY ${VANTREL_WINDOWS_PREFIX}/licenses/ DESTINATION licenses)
  install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright DESTINATION licenses/gcc-runtime)
  install(FILES /usr/share/common-licenses/GPL-3 DESTINATION licenses/gcc-runtime)
  install(FILES /usr/share/doc/mingw-w64-x86-64-dev/copyright
    DESTINATION licenses/mingw-w64-winpthreads)
  # The offer names the sources archive of this version (scripts/windows-sources.sh).
  configure_file(${packaging}/windows/licenses/Qt-source-offer.txt
    ${PROJECT_BINARY_DIR}/Qt-source-offer.txt @ONLY)
  install(FILES ${packaging}/windows/licenses/README.txt ${PROJECT_BINARY_DIR}/Qt-source-offer.txt
    DESTINATION licenses)
  # pocketfft is compiled in (header only): its BSD notice goes with the program.
  install(DIRECTORY ${packaging}/windows/licenses/pocketfft DESTINATION licenses)
  install(FILES ${VANTREL_WINDOWS_PREFIX}/SOURCES.txt DESTINATION licenses)
  set(CPACK_STRIP_FILES ON)
endif()

set(CPACK_PACKAGE_NAME "Vantrel-AI")
set(CPACK_PACKAGE_VENDOR "Vantrel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR ZIP)
if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME "Vantrel-AI-${PROJECT_VERSION}-win64")
else()
  set(CPACK_PACKAGE_FILE_NAME "Vantrel-AI-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
