# The software AV1 encoder: the run-time binding of the SVT-AV1 library, the
# encoder over it, and the capture-and-encode pipeline.
target_sources(tavro_media PRIVATE runtime_env.cpp svtav1/encoder.cpp svtav1/ffi.cpp svtav1/library_log.cpp
  svtav1/obu.cpp svtav1/pipeline.cpp)
target_link_libraries(tavro_media PUBLIC tavro_base ${CMAKE_DL_LIBS})

# Stand-ins of the library in the shapes the binding must handle.
foreach(variant full_v2 no_version no_get_packet)
  add_library(fake_svtav1_${variant} MODULE svtav1/fake_library.cpp)
  set_target_properties(fake_svtav1_${variant} PROPERTIES CXX_VISIBILITY_PRESET hidden)
endforeach()
target_compile_definitions(fake_svtav1_full_v2 PRIVATE FAKE_VERSION="v2.3.0")
target_compile_definitions(fake_svtav1_no_get_packet PRIVATE FAKE_VERSION="1.4.1" FAKE_NO_GET_PACKET)
# Recording stand-ins, one per interface generation: version text, where the
# picture type and flags sit in the buffer header, size of the picture record.
foreach(gen "v4;4.0.1;76;104;60" "v2;2.3.0;68;96;60" "v1;v1.4.1;68;96;88")
  list(GET gen 0 name)
  list(GET gen 1 version)
  list(GET gen 2 pic_type_at)
  list(GET gen 3 flags_at)
  list(GET gen 4 picture_size)
  add_library(fake_svtav1_recording_${name} MODULE svtav1/fake_library.cpp)
  set_target_properties(fake_svtav1_recording_${name} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  target_compile_definitions(fake_svtav1_recording_${name} PRIVATE FAKE_VERSION="${version}"
    FAKE_PIC_TYPE_AT=${pic_type_at} FAKE_FLAGS_AT=${flags_at} FAKE_PICTURE_SIZE=${picture_size})
endforeach()

# AV1 decoding to check what the encoder made (tests and benchmarks only).
pkg_check_modules(TEST_DAV1D REQUIRED IMPORTED_TARGET dav1d)
add_library(tavro_test_av1 STATIC svtav1/av1_test_decoder.cpp)
target_include_directories(tavro_test_av1 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro_test_av1 PRIVATE PkgConfig::TEST_DAV1D)

tavro_test(svtav1_test
  SOURCES svtav1/ffi_test.cpp svtav1/obu_test.cpp svtav1/encoder_test.cpp svtav1/layout_test.cpp runtime_env_test.cpp
  DEPS tavro_media tavro_test_av1
  ENV SVT_LOG=2)
target_compile_definitions(svtav1_test PRIVATE
  FAKE_SVTAV1_FULL_V2="$<TARGET_FILE:fake_svtav1_full_v2>"
  FAKE_SVTAV1_NO_VERSION="$<TARGET_FILE:fake_svtav1_no_version>"
  FAKE_SVTAV1_NO_GET_PACKET="$<TARGET_FILE:fake_svtav1_no_get_packet>"
  FAKE_SVTAV1_RECORDING_V4="$<TARGET_FILE:fake_svtav1_recording_v4>"
  FAKE_SVTAV1_RECORDING_V2="$<TARGET_FILE:fake_svtav1_recording_v2>"
  FAKE_SVTAV1_RECORDING_V1="$<TARGET_FILE:fake_svtav1_recording_v1>")
add_dependencies(svtav1_test fake_svtav1_full_v2 fake_svtav1_no_version fake_svtav1_no_get_packet
  fake_svtav1_recording_v4 fake_svtav1_recording_v2 fake_svtav1_recording_v1)

# The pipeline over the real capture library: a copy of it lies next to the
# test's executable, in a folder of its own so that no other test finds it.
tavro_test(svtav1_pipeline_test
  SOURCES svtav1/pipeline_test.cpp
  DEPS tavro_media tavro_test_av1 tavro_platform tavro_platform_linux tavro_platform_testing
  TIMEOUT 120 ENV SVT_LOG=2)
set_target_properties(svtav1_pipeline_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/svtav1_pipeline)
add_dependencies(svtav1_pipeline_test tavro_sck)
add_custom_command(TARGET svtav1_pipeline_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tavro_sck> $<TARGET_FILE_DIR:svtav1_pipeline_test>/libtavro_sck.so)

tavro_test(svtav1_fallback_test
  SOURCES svtav1/fallback_test.cpp
  DEPS tavro_media
  TIMEOUT 120 ENV SVT_LOG=2)
