# tavro_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Builds library tavro_<name> from the folder of the caller; headers are
# included as "<folder>/<file>.h" from the repository root.
function(tavro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tavro_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavro_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tavro_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Every test runs without UPnP and with a STUN server that cannot answer.
set(TAVRO_TEST_ENV "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9")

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
    ENVIRONMENT "${TAVRO_TEST_ENV};${ARG_ENV}")
endfunction()

# tavro_lan_test(<name> [SOURCES ... [DEPS ...] [OWN_MAIN]] [RUN <target>] [ARGS ...] [TIMEOUT s])
# A gtest binary run in a network namespace of its own with a LAN
# (tests/run_in_lan.sh): what headless Chromium and ICE over interface
# addresses need. With SOURCES it builds the binary <name> (with gtest's
# main unless OWN_MAIN); RUN runs another target instead. ARGS go after the
# binary's own; the test counts as skipped where no namespace can be made.
function(tavro_lan_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "RUN;TIMEOUT" "SOURCES;DEPS;ARGS" ${ARGN})
  if(ARG_SOURCES)
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
    if(NOT ARG_OWN_MAIN)
      target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
  endif()
  if(NOT ARG_RUN)
    set(ARG_RUN ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/run_in_lan.sh $<TARGET_FILE:${ARG_RUN}> --gtest_color=no ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${TAVRO_TEST_ENV}")
endfunction()

# tavro_bench(<name> SOURCES ... [DEPS ...]): a benchmark program, never run by ctest.
function(tavro_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
