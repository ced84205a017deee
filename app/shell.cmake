# The application shell: links, logging set-up, the host window's state and
# render model, the watch window, the Qt windows and the program itself.
find_package(Qt6 REQUIRED COMPONENTS Widgets Svg Test)

file(GLOB_RECURSE shell_asset_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/assets
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/icons/* ${CMAKE_CURRENT_SOURCE_DIR}/assets/fonts/*.otf)
list(TRANSFORM shell_asset_files PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/assets/ OUTPUT_VARIABLE shell_asset_paths)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/assets_data.cpp
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR}/assets -DOUT=${CMAKE_CURRENT_BINARY_DIR}/assets_data.cpp
          "-DFILES=${shell_asset_files}" -P ${CMAKE_CURRENT_SOURCE_DIR}/assets/embed.cmake
  DEPENDS ${shell_asset_paths} ${CMAKE_CURRENT_SOURCE_DIR}/assets/embed.cmake
  VERBATIM)

target_sources(tavro_app PRIVATE assets.cpp ${CMAKE_CURRENT_BINARY_DIR}/assets_data.cpp diag.cpp link.cpp
  open_url.cpp ui/host.cpp ui/options.cpp watch.cpp)
target_link_libraries(tavro_app PUBLIC tavro_core tavro_base tavro_media tavro_rtc)

# The windows on Qt Widgets.
add_library(tavro_app_qt STATIC qt/application.cpp qt/command_port.cpp qt/host_window.cpp qt/picker_popup.cpp
  qt/style.cpp qt/watch_window.cpp)
target_link_libraries(tavro_app_qt PUBLIC tavro_app tavro_platform_audio Qt6::Widgets Qt6::Svg)
# The engine has a function named emit, which Qt's keyword macros would eat.
target_compile_definitions(tavro_app_qt PUBLIC QT_NO_KEYWORDS)

# The program sits in the relocatable bundle folder, beside the capture
# library and the audio-capture program that it loads and starts.
set(TAVRO_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Tavro.app/Contents/MacOS)
add_executable(tavro main.cpp)
target_link_libraries(tavro PRIVATE tavro_app_qt)
set_target_properties(tavro PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAVRO_BUNDLE_DIR})
add_custom_command(TARGET tavro POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tavro_sck> ${TAVRO_BUNDLE_DIR}/
  VERBATIM)
add_dependencies(tavro tavro_sck)
if(TARGET tavro-sck-audio)
  add_custom_command(TARGET tavro POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tavro-sck-audio> ${TAVRO_BUNDLE_DIR}/
    VERBATIM)
  add_dependencies(tavro tavro-sck-audio)
endif()

tavro_test(app_shell_test
  SOURCES assets_test.cpp diag_test.cpp link_test.cpp open_url_test.cpp ui/host_test.cpp ui/options_test.cpp
          watch_test.cpp
  DEPS tavro_app)
tavro_test(app_window_test
  SOURCES qt/command_port_test.cpp qt/host_window_test.cpp
  DEPS tavro_app_qt Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen)
target_compile_definitions(app_window_test PRIVATE
  TAVRO_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}/app_window_test-output")

# The windows live, against the local signalling server and the real engine,
# in a LAN namespace of their own (ICE needs an address other than loopback).
function(tavro_app_lan_test name)
  tavro_lan_test(${name} SOURCES ${ARGN} DEPS tavro_app_qt tavro_signal_dev tavro_platform_testing Qt6::Test OWN_MAIN)
  target_compile_definitions(${name} PRIVATE TAVRO_TEST_SCK_LIB="$<TARGET_FILE:tavro_sck>"
                             TAVRO_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}/${name}-output")
  add_dependencies(${name} tavro_sck)
endfunction()
tavro_app_lan_test(app_live_test qt/live_test.cpp)
# Its watch window also watches a host made from our WebRTC stack.
target_link_libraries(app_live_test PRIVATE tavro_viewer_host_standin tavro_platform_synthetic)
tavro_app_lan_test(app_xvfb_test qt/xvfb_test.cpp)

add_test(NAME app_quit_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/quit_test.sh $<TARGET_FILE:tavro>)
# Each step of these scripts has its own bound; the limits leave a
# sanitizer build on a busy machine its time for all of them.
set_tests_properties(app_quit_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
add_test(NAME app_link_open_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/link_open_test.sh $<TARGET_FILE:tavro>)
set_tests_properties(app_link_open_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 360)
