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
  open_url.cpp ui/host.cpp ui/options.cpp)
target_link_libraries(tavro_app PUBLIC tavro_core tavro_base tavro_media tavro_rtc)

# The windows on Qt Widgets.
add_library(tavro_app_qt STATIC qt/command_port.cpp qt/host_window.cpp qt/style.cpp)
target_link_libraries(tavro_app_qt PUBLIC tavro_app Qt6::Widgets Qt6::Svg)
# The engine has a function named emit, which Qt's keyword macros would eat.
target_compile_definitions(tavro_app_qt PUBLIC QT_NO_KEYWORDS)

tavro_test(app_shell_test
  SOURCES assets_test.cpp diag_test.cpp link_test.cpp ui/host_test.cpp ui/options_test.cpp
  DEPS tavro_app)
tavro_test(app_window_test
  SOURCES qt/host_window_test.cpp
  DEPS tavro_app_qt Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen)
