# Google Benchmark, cross-built from Debian's source package (prepared by
# tools/bootstrap.sh), for the benchmarks only: never linked into the product.
set(ORVA_BENCHMARK_DIR ${ORVA_DEPS_DIR}/benchmark)
if(NOT EXISTS ${ORVA_BENCHMARK_DIR}/.complete)
  message(FATAL_ERROR "${ORVA_BENCHMARK_DIR} is missing: run tools/bootstrap.sh")
endif()
# No git checkout to read a version from; nothing of it is installed or tested.
set(GIT_VERSION 0.0.0)
# What its configure checks would run, it cannot run when cross-compiling;
# the cross compiler has both.
set(HAVE_STD_REGEX 1)
set(HAVE_STEADY_CLOCK 1)
foreach(option BENCHMARK_ENABLE_TESTING BENCHMARK_ENABLE_GTEST_TESTS BENCHMARK_ENABLE_INSTALL
               BENCHMARK_INSTALL_DOCS BENCHMARK_ENABLE_WERROR BENCHMARK_ENABLE_LTO)
  set(${option} OFF CACHE BOOL "" FORCE)
endforeach()
add_subdirectory(${ORVA_BENCHMARK_DIR} ${CMAKE_BINARY_DIR}/benchmark EXCLUDE_FROM_ALL)
target_compile_options(benchmark PRIVATE -w)
# Its headers are third-party code: the project's warning settings stay off them.
get_target_property(ORVA_BENCHMARK_INCLUDES benchmark INTERFACE_INCLUDE_DIRECTORIES)
set_target_properties(benchmark PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ORVA_BENCHMARK_INCLUDES}")
