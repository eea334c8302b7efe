# Which folders may include which, checked on every build (run with -P from
# header_check.cmake):
# - common/ is the base layer: it never includes a header of the ATL layer
#   (atl/), which builds on it;
# - the product's folders never include a header of a stand-in (standins/).
# ORVA_SOURCE_DIR: the tree; ORVA_STAMP: written when every rule holds.
cmake_minimum_required(VERSION 3.20)
set(product_dirs common comsec vornadaptor client include atl interfaces)
file(GLOB atl_headers RELATIVE ${ORVA_SOURCE_DIR}/atl ${ORVA_SOURCE_DIR}/atl/*.h)

set(problems "")
foreach(dir ${product_dirs})
  file(GLOB_RECURSE files ${ORVA_SOURCE_DIR}/${dir}/*.h ${ORVA_SOURCE_DIR}/${dir}/*.cpp ${ORVA_SOURCE_DIR}/${dir}/*.c)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    file(RELATIVE_PATH shown ${ORVA_SOURCE_DIR} ${file})
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" name "${line}")
      if(name MATCHES "^standins/")
        string(APPEND problems "  ${shown} includes the stand-in's ${name}\n")
      endif()
      if(dir STREQUAL "common" AND (name MATCHES "^atl/" OR name IN_LIST atl_headers))
        string(APPEND problems "  ${shown} includes ${name} of the ATL layer\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Includes against the tree's layers:\n${problems}")
endif()
file(WRITE ${ORVA_STAMP} "")
