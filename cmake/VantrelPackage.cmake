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

if(WIN32)
  # The DLLs of OpenCV, libzip, pugixml and zlib, then Qt's with its platform plugin.
  install(FILES $<TARGET_RUNTIME_DLLS:vantrel_gui_progress> DESTINATION .)
  set(CMAKE_INSTALL_BINDIR .)
  qt_generate_deploy_app_script(TARGET vantrel_gui_progress OUTPUT_SCRIPT deploy_script
    NO_TRANSLATIONS NO_COMPILER_RUNTIME)
  install(SCRIPT ${deploy_script})
  # The Visual C++ runtime, so that the folder runs on a machine without it.
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
  include(InstallRequiredSystemLibraries)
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
