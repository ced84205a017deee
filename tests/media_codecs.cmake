# Real H.264 and Opus for the media tests.
pkg_check_modules(TEST_OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(TEST_OPUS REQUIRED IMPORTED_TARGET opus)
add_library(tavro_test_media STATIC support/test_media.cpp)
target_include_directories(tavro_test_media PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro_test_media PUBLIC tavro_base PRIVATE PkgConfig::TEST_OPENH264 PkgConfig::TEST_OPUS)

tavro_test(media_codecs_test SOURCES media_codecs_test.cpp DEPS tavro_webrtc tavro_test_media)
tavro_test(media_loss_test SOURCES media_loss_test.cpp DEPS tavro_webrtc)
