# Every header of the library compiles on its own: one generated source per
# header, which includes only that header (twice, so that a missing include
# guard fails too), built as part of the default build with the library's
# settings. A header that leans on an include made before it fails here.
set(ORVA_HEADER_CHECK_DIRS common comsec vornadaptor client include atl interfaces)
set(ORVA_HEADER_CHECK_OUT ${CMAKE_BINARY_DIR}/header_check)

set(globs)
foreach(dir ${ORVA_HEADER_CHECK_DIRS})
  list(APPEND globs ${CMAKE_SOURCE_DIR}/${dir}/*.h)
endforeach()
file(GLOB_RECURSE ORVA_CHECKED_HEADERS CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${globs})
# widl's own support headers, which its generated code includes.
list(FILTER ORVA_CHECKED_HEADERS EXCLUDE REGEX "^interfaces/proxy_support/")
list(SORT ORVA_CHECKED_HEADERS)

set(ORVA_HEADER_CHECK_SOURCES)
foreach(header ${ORVA_CHECKED_HEADERS})
  string(REGEX REPLACE "\\.h$" ".cpp" source ${ORVA_HEADER_CHECK_OUT}/${header})
  # Written only when its text changes, so a configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n#include \"${header}\"\n" @ONLY)
  list(APPEND ORVA_HEADER_CHECK_SOURCES ${source})
endforeach()

if(ORVA_HEADER_CHECK_SOURCES)
  add_library(orva_header_check OBJECT ${ORVA_HEADER_CHECK_SOURCES})
  # The library's include folders, definitions and generated interface header.
  target_link_libraries(orva_header_check PRIVATE orvacore)
endif()

# Which folders may include which (cmake/layering_check.cmake), on every build
# in which a source of the product changed.
set(ORVA_LAYERED_GLOBS)
foreach(dir common comsec vornadaptor client include atl interfaces)
  list(APPEND ORVA_LAYERED_GLOBS ${CMAKE_SOURCE_DIR}/${dir}/*.h ${CMAKE_SOURCE_DIR}/${dir}/*.cpp
    ${CMAKE_SOURCE_DIR}/${dir}/*.c)
endforeach()
file(GLOB_RECURSE ORVA_LAYERED_SOURCES CONFIGURE_DEPENDS ${ORVA_LAYERED_GLOBS})
set(ORVA_LAYERING_STAMP ${CMAKE_BINARY_DIR}/layering_check.stamp)
add_custom_command(OUTPUT ${ORVA_LAYERING_STAMP}
  COMMAND ${CMAKE_COMMAND} -DORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DORVA_STAMP=${ORVA_LAYERING_STAMP}
    -P ${CMAKE_SOURCE_DIR}/cmake/layering_check.cmake
  DEPENDS ${ORVA_LAYERED_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/layering_check.cmake
  COMMENT "Checking which folders include which"
  VERBATIM)
add_custom_target(orva_layering_check ALL DEPENDS ${ORVA_LAYERING_STAMP})
