# Helpers shared by the component CMake files.

# lh_test(<name> SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s] [OWN_NETWORK])
# One GoogleTest binary, registered with CTest as one test. OWN_NETWORK runs
# it in a network namespace of its own where it can (for tests that bind the
# fixed service port).
function(lh_test name)
  if(NOT LH_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_NETWORK" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_OWN_NETWORK)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/own-network.sh $<TARGET_FILE:${name}> ${T_ARGS})
  else()
    add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# lh_benchmark(<name> SOURCES ... LIBS ...): a Google Benchmark program, not run by CTest
# (its main from bench_main/bench_main.hpp).
function(lh_benchmark name)
  if(NOT LH_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} bench_main benchmark::benchmark)
endfunction()
