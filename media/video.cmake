# Capture sources, the media probe, the capture-library binding, the
# hardware H.264 video pipeline with its frame pacer, H.264 helpers and the
# preview JPEG.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

target_sources(tavro_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/macos/sck_video.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_backends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sck_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/targets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vtenc.cpp)
target_link_libraries(tavro_media
  PUBLIC tavro_base tavro_asio
  PRIVATE tavro_platform tavro_platform_linux PkgConfig::TURBOJPEG ${CMAKE_DL_LIBS})

tavro_test(media_video_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nal_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pace_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/probe_test.cpp ${CMAKE_CURRENT_LIST_DIR}/targets_test.cpp
  DEPS tavro_media tavro_platform tavro_platform_synthetic)
