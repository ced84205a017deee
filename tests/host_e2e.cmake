# A live hosted by tavro-host-dev and watched by headless Chromium on the
# guest page, in a LAN namespace of its own.
add_executable(host_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/host_e2e_test.cpp)
target_include_directories(host_e2e_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(host_e2e_test PRIVATE tavro_chromium_harness tavro_signal_dev tavro_platform_testing GTest::gtest
                      GTest::gtest_main)
target_compile_definitions(host_e2e_test PRIVATE TAVRO_HOST_DEV_BIN="$<TARGET_FILE:tavro-host-dev>"
                           TAVRO_SCK_LIB_PATH="$<TARGET_FILE:tavro_sck>"
                           TAVRO_SCK_AUDIO_PATH="$<TARGET_FILE:tavro-tone-audio>")
add_dependencies(host_e2e_test tavro-host-dev tavro_sck tavro-tone-audio)
# One entry per live, so that each stays well under a minute.
foreach(part watch_h264:Codecs/*/h264 watch_av1:Codecs/*/av1 av1_keyframes:*ChromiumDecodesLargeAv1KeyFrames
             av1_fallback:*WithoutTheCaptureLibrary* loss:*LossOnOneGuest frozen:*FrozenDisplay*
             password:*PasswordRoomOnTheGuestPage av1_closed_window:*AClosedWindowOnTheCpuEncoder*
             firefox:*FirefoxWithoutH264*)
  string(REPLACE ":" ";" pair ${part})
  list(GET pair 0 name)
  list(GET pair 1 filter)
  tavro_lan_test(host_e2e_${name}_test RUN host_e2e_test ARGS --gtest_filter=${filter} TIMEOUT 240)
endforeach()
# The lives on the software AV1 encoder take several processors: they take
# turns with the paced pipeline tests (see media/video.cmake).
set_tests_properties(host_e2e_watch_av1_test host_e2e_av1_keyframes_test host_e2e_av1_fallback_test
                     host_e2e_av1_closed_window_test PROPERTIES RESOURCE_LOCK paced_encoders)

# The real engine against a guest of our own that does not play by the
# rules, in a LAN namespace of its own; the NACK flood on a live of
# tavro-host-dev that Chromium watches is an entry of its own.
tavro_lan_test(host_guest_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_guest_test.cpp
               DEPS tavro_rtc tavro_signal_dev tavro_chromium_harness nlohmann_json::nlohmann_json
               ARGS --gtest_filter=-NackFlood.*:ChromiumViewer.* TIMEOUT 300)
target_compile_definitions(host_guest_test PRIVATE TAVRO_SCK_LIB_PATH="$<TARGET_FILE:tavro_sck>"
                           TAVRO_HOST_DEV_BIN="$<TARGET_FILE:tavro-host-dev>"
                           TAVRO_SCK_AUDIO_PATH="$<TARGET_FILE:tavro-tone-audio>")
add_dependencies(host_guest_test tavro_sck tavro-host-dev tavro-tone-audio)
tavro_lan_test(host_guest_nack_flood_test RUN host_guest_test ARGS --gtest_filter=NackFlood.* TIMEOUT 180)
tavro_lan_test(host_guest_impostor_chromium_test RUN host_guest_test ARGS --gtest_filter=ChromiumViewer.* TIMEOUT 300)
