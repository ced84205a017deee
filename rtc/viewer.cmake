# The viewer engine: the guest side of a room behind the watch window.
pkg_check_modules(VIEWER_OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(VIEWER_OPUS REQUIRED IMPORTED_TARGET opus)

target_sources(tavro_rtc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/viewer/api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer/shared.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer/viewer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer/watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer/media/audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer/media/convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer/media/tracks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer/media/video.cpp)
# Every decoded picture goes through the conversion loops.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/viewer/media/convert.cpp PROPERTIES COMPILE_OPTIONS -O3)
target_link_libraries(tavro_rtc
  PUBLIC tavro_signal tavro_core tavro_webrtc tavro_platform tavro_base tavro_asio
  PRIVATE PkgConfig::VIEWER_OPENH264 PkgConfig::VIEWER_OPUS OpenSSL::Crypto)

tavro_test(rtc_viewer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer/api_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/viewer/watch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/viewer/media/audio_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/viewer/media/convert_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/viewer/media/video_test.cpp
  DEPS tavro_rtc tavro_test_media tavro_platform_synthetic tavro_platform_testing)
