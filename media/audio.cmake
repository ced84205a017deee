# The system-audio pipeline and its capture executable tavro-sck-audio.
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)

target_sources(tavro_media PRIVATE ${CMAKE_CURRENT_LIST_DIR}/audio.cpp)
target_link_libraries(tavro_media PUBLIC PkgConfig::OPUS)

# Shipped beside the program, where the pipeline looks for it.
add_executable(tavro-sck-audio ${CMAKE_CURRENT_LIST_DIR}/sck_audio/main.cpp)
target_link_libraries(tavro-sck-audio PRIVATE PkgConfig::PULSE_SIMPLE)
set_target_properties(tavro-sck-audio PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/Tavro.app/Contents/MacOS)

add_executable(fake_sck_audio ${CMAKE_CURRENT_LIST_DIR}/sck_audio/fake_capture.cpp)

tavro_test(media_audio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_test.cpp
  DEPS tavro_media)
target_compile_definitions(media_audio_test PRIVATE FAKE_SCK_AUDIO="$<TARGET_FILE:fake_sck_audio>")
add_dependencies(media_audio_test fake_sck_audio)

tavro_test(system_audio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sck_audio/system_audio_test.cpp
  DEPS tavro_media PkgConfig::OPUS PkgConfig::PULSE_SIMPLE
  TIMEOUT 120)
target_compile_definitions(system_audio_test PRIVATE SCK_AUDIO_EXECUTABLE="$<TARGET_FILE:tavro-sck-audio>")
add_dependencies(system_audio_test tavro-sck-audio)
