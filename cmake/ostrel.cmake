# ostrel_add_library(<name> <dir-of-component> SOURCES ... DEPS ...)
#   A component library with its public headers under include/.
function(ostrel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# ostrel_add_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT <seconds>]
#                 [TEST_PREFIX <prefix>] [INCLUDES ...] [DEFINITIONS ...] [PROGRAMS ...]
#                 [FIXTURES_REQUIRED ...])
#   A GoogleTest program whose cases are registered with CTest one by one
#   (named <prefix><suite>.<case>). The program is compiled with
#   OSTREL_SOURCE_DIR and OSTREL_TESTDATA_DIR, the extra DEFINITIONS and the
#   private INCLUDES; the PROGRAMS it runs are built before it (pass their
#   paths with DEFINITIONS, e.g. OSTREL_PROVE_BIN="$<TARGET_FILE:ostrel-prove>").
#   Each case requires the FIXTURES_REQUIRED (one name: a list does not
#   survive the way gtest_discover_tests writes properties).
#
# ostrel_add_test(<name> COMMAND ... [LABELS ...] [TIMEOUT <seconds>]
#                 [FIXTURES_SETUP ...] [FIXTURES_REQUIRED ...])
#   A test that runs a command (a script or a program), for example a fixture
#   that others require.
#
# Nothing is registered unless OSTREL_BUILD_TESTS is on. TIMEOUT defaults to 600.
function(ostrel_add_test name)
  if(NOT OSTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;TEST_PREFIX"
    "SOURCES;DEPS;LABELS;INCLUDES;DEFINITIONS;PROGRAMS;COMMAND;FIXTURES_SETUP;FIXTURES_REQUIRED"
    ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_FIXTURES_REQUIRED)
    list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES_REQUIRED}")
  endif()

  if(ARG_COMMAND)
    add_test(NAME ${name} COMMAND ${ARG_COMMAND})
    # One property at a time: a value may be a list.
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    foreach(property LABELS FIXTURES_SETUP FIXTURES_REQUIRED)
      if(ARG_${property})
        set_tests_properties(${name} PROPERTIES ${property} "${ARG_${property}}")
      endif()
    endforeach()
    return()
  endif()

  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  if(ARG_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  endif()
  target_compile_definitions(${name} PRIVATE
    OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OSTREL_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata"
    ${ARG_DEFINITIONS})
  if(ARG_PROGRAMS)
    add_dependencies(${name} ${ARG_PROGRAMS})
  endif()
  set(prefix)
  if(ARG_TEST_PREFIX)
    set(prefix TEST_PREFIX ${ARG_TEST_PREFIX})
  endif()
  gtest_discover_tests(${name} ${prefix} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# ostrel_add_bench(<name> SOURCES ... DEPS ... [DEFINITIONS ...])
#   A Google Benchmark program, built unless OSTREL_BUILD_BENCH is off; compiled
#   with OSTREL_SOURCE_DIR, OSTREL_TESTDATA_DIR and the extra DEFINITIONS.
function(ostrel_add_bench name)
  if(NOT OSTREL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OSTREL_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata"
    ${ARG_DEFINITIONS})
endfunction()
