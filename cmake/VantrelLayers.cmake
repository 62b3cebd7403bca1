# Each library of the engine sees only the headers of the libraries it links. A library's
# public include root is a folder of the build tree that holds links to its own headers and
# nothing else, so an include across the layers fails to compile.

# vantrel_expose_folder(<target> <prefix>)
# Makes the headers of the calling folder visible to <target>'s users as "<prefix>/<name>.h".
function(vantrel_expose_folder target prefix)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${prefix} SYMBOLIC COPY_ON_ERROR)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()

# vantrel_expose_headers(<target> <prefix> <headers...>)
# The same for single headers: for a folder whose subfolders belong to other libraries.
function(vantrel_expose_headers target prefix)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root}/${prefix})
  file(MAKE_DIRECTORY ${root}/${prefix})
  foreach(header IN LISTS ARGN)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${prefix}/${name} SYMBOLIC COPY_ON_ERROR)
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()

# vantrel_platform_sources(<out-var> <folder>)
# The sources of a folder, with the operating-system halves of the other platform left out.
function(vantrel_platform_sources out folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
