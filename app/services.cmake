# Desktop services: settings files, sound effects, the updater, the Discord
# presence and the preview upload.
find_package(CURL REQUIRED)
target_sources(tavro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/discord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sfx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/settings_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update/macos.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update/seal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update/update.cpp)
target_link_libraries(tavro_app PUBLIC tavro_core tavro_base tavro_platform tavro_media nlohmann_json::nlohmann_json
  PRIVATE CURL::libcurl OpenSSL::Crypto)

tavro_test(app_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discord_test.cpp ${CMAKE_CURRENT_LIST_DIR}/preview_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sfx_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ui/settings_files_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/update/manifest_test.cpp ${CMAKE_CURRENT_LIST_DIR}/update/update_test.cpp
  DEPS tavro_app tavro_platform_synthetic tavro_update_server tavro_discord_peer tavro_signal OpenSSL::Crypto)
