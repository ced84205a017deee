# Desktop services: settings files, sound effects, the updater, the Discord
# presence and the preview upload.
find_package(CURL REQUIRED)
target_sources(tavro_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sfx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/settings_files.cpp)
target_link_libraries(tavro_app PUBLIC tavro_core tavro_base tavro_platform)

tavro_test(app_services_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfx_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ui/settings_files_test.cpp
  DEPS tavro_app tavro_platform_synthetic)
