# tavro-host-dev: the host engine without a window.
add_executable(tavro-host-dev ${CMAKE_CURRENT_LIST_DIR}/host_dev/main.cpp)
target_include_directories(tavro-host-dev PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro-host-dev PRIVATE tavro_rtc)
# A tone in place of the system-audio capture program, for end-to-end tests.
add_executable(tavro-tone-audio ${CMAKE_CURRENT_LIST_DIR}/host_dev/tone_audio.cpp)
