# tavro_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Builds library tavro_<name> from the folder of the caller; headers are
# included as "<folder>/<file>.h" from the repository root.
function(tavro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tavro_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavro_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavro_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tavro_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [ENV ...])
# One gtest binary registered as one ctest test.
function(tavro_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    ENVIRONMENT "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9;${ARG_ENV}")
endfunction()

# tavro_bench(<name> SOURCES ... [DEPS ...]): a benchmark program, never run by ctest.
function(tavro_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
