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
          ${CMAKE_CURRENT_LIST_DIR}/vtenc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/preview_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/blocking_test.cpp
  DEPS tavro_media tavro_platform tavro_platform_synthetic PkgConfig::TURBOJPEG)

# The binding, run as separate processes from folder layouts the test makes.
tavro_bench(media_binding_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing/binding_probe.cpp DEPS tavro_media)
tavro_bench(media_pipeline_start_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing/pipeline_start_probe.cpp
  DEPS tavro_media)
foreach(left_out I420 VT_STOP)
  string(TOLOWER no_${left_out} lower)
  add_library(tavro_fake_sck_${lower} MODULE ${CMAKE_CURRENT_LIST_DIR}/testing/fake_sck.c)
  target_include_directories(tavro_fake_sck_${lower} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(tavro_fake_sck_${lower} PRIVATE WITHOUT_${left_out})
  set_target_properties(tavro_fake_sck_${lower} PROPERTIES C_VISIBILITY_PRESET hidden)
endforeach()
tavro_test(media_binding_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/binding_test.cpp DEPS tavro_base)
target_compile_definitions(media_binding_test PRIVATE
  TAVRO_BINDING_PROBE="$<TARGET_FILE:media_binding_probe>"
  TAVRO_SCK_LIBRARY="$<TARGET_FILE:tavro_sck>"
  TAVRO_FAKE_SCK_NO_I420="$<TARGET_FILE:tavro_fake_sck_no_i420>"
  TAVRO_FAKE_SCK_NO_VT_STOP="$<TARGET_FILE:tavro_fake_sck_no_vt_stop>"
  TAVRO_PIPELINE_START_PROBE="$<TARGET_FILE:media_pipeline_start_probe>"
  FAKE_SVTAV1_NO_GET_PACKET="$<TARGET_FILE:fake_svtav1_no_get_packet>")
add_dependencies(media_binding_test media_binding_probe media_pipeline_start_probe tavro_sck tavro_fake_sck_no_i420
  tavro_fake_sck_no_vt_stop fake_svtav1_no_get_packet)

# The pipeline over the real capture library: a copy of it lies next to the
# test's executable, in a folder of its own so that no other test finds it.
tavro_test(media_pipeline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_test.cpp
  DEPS tavro_media tavro_platform tavro_platform_testing TIMEOUT 120)
set_target_properties(media_pipeline_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/pipeline)
add_dependencies(media_pipeline_test tavro_sck)
add_custom_command(TARGET media_pipeline_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tavro_sck> $<TARGET_FILE_DIR:media_pipeline_test>/libtavro_sck.so)
# The two pipeline tests (this one and svtav1_pipeline_test) hold their
# encoders to the frame rate: one at a time, and not beside the end-to-end
# lives on the software AV1 encoder, so that none takes the processors
# another's rate needs.
set_tests_properties(svtav1_pipeline_test media_pipeline_test PROPERTIES RESOURCE_LOCK paced_encoders)
