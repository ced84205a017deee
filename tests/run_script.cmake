# scripts/run with its set-up and build steps stood in for, on a private X display.
add_test(NAME run_script_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_script_test.sh ${PROJECT_SOURCE_DIR}
                                      ${PROJECT_BINARY_DIR})
set_tests_properties(run_script_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
