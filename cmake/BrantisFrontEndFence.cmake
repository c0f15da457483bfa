# The front-ends' include folder: their own folders (ui/, console/), platform/ and support/
# (open to every folder), and of the rest of the core only the headers cmake/front_end_surface.txt
# lists and those they include, as links into the tree. The front-end libraries compile against
# this folder and not the tree, so one that includes any other core header fails to compile.
set(BRANTIS_FRONT_END_INCLUDE ${CMAKE_BINARY_DIR}/front_end_include)
set(BRANTIS_FRONT_END_SURFACE_LIST ${PROJECT_SOURCE_DIR}/cmake/front_end_surface.txt)

file(STRINGS ${BRANTIS_FRONT_END_SURFACE_LIST} BRANTIS_FRONT_END_SURFACE REGEX "^[a-z]")

# The surface and every core header it includes, however deep; the headers' includes are
# read again whenever one of them changes.
set(pending ${BRANTIS_FRONT_END_SURFACE})
set(closure "")
while(pending)
  list(POP_FRONT pending header)
  if(header IN_LIST closure)
    continue()
  endif()
  list(APPEND closure ${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^#include \"(protocol|server|multicast|session)/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND pending ${included})
  endforeach()
endwhile()

file(REMOVE_RECURSE ${BRANTIS_FRONT_END_INCLUDE})
file(MAKE_DIRECTORY ${BRANTIS_FRONT_END_INCLUDE})
foreach(folder ui console platform support)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${BRANTIS_FRONT_END_INCLUDE}/${folder} SYMBOLIC)
endforeach()
foreach(header IN LISTS closure)
  get_filename_component(folder ${BRANTIS_FRONT_END_INCLUDE}/${header} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${BRANTIS_FRONT_END_INCLUDE}/${header} SYMBOLIC)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/${header})
endforeach()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${BRANTIS_FRONT_END_SURFACE_LIST})
