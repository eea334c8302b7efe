# Third-party code from Debian's packages, prepared by tools/bootstrap.sh.
set(ORVA_DEPS_DIR "$ENV{ORVA_DEPS_DIR}")
if(NOT ORVA_DEPS_DIR)
  set(ORVA_DEPS_DIR /opt/orvaclientcom-deps)
endif()

# fmt, spdlog and Boost are used header-only. Only their folders are exposed:
# the host's /usr/include must never reach a cross build.
set(ORVA_SYSINC ${CMAKE_BINARY_DIR}/sysinc)
file(MAKE_DIRECTORY ${ORVA_SYSINC})
foreach(lib fmt spdlog boost)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: run tools/bootstrap.sh")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${ORVA_SYSINC}/${lib} SYMBOLIC)
endforeach()
add_library(orva_thirdparty_headers INTERFACE)
target_include_directories(orva_thirdparty_headers SYSTEM INTERFACE ${ORVA_SYSINC})
target_compile_definitions(orva_thirdparty_headers INTERFACE FMT_HEADER_ONLY SPDLOG_HEADER_ONLY)

# TinyXML 1 without its STL interface.
set(TINYXML_DIR ${ORVA_DEPS_DIR}/tinyxml)
if(NOT EXISTS ${TINYXML_DIR}/.complete)
  message(FATAL_ERROR "${TINYXML_DIR} is missing: run tools/bootstrap.sh")
endif()
add_library(tinyxml STATIC
  ${TINYXML_DIR}/tinyxml.cpp ${TINYXML_DIR}/tinystr.cpp
  ${TINYXML_DIR}/tinyxmlerror.cpp ${TINYXML_DIR}/tinyxmlparser.cpp)
target_include_directories(tinyxml SYSTEM PUBLIC ${TINYXML_DIR})
target_compile_options(tinyxml PRIVATE -w)

# GoogleTest, cross-built from its source package.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
