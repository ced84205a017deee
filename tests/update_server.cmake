# The update server stand-in (HTTP and HTTPS on loopback) for the updater's tests.
tavro_library(update_server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_server/update_server.cpp
  DEPS tavro_signal_dev tavro_asio
  PRIVATE_DEPS OpenSSL::SSL OpenSSL::Crypto)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/update_server/update_server.cpp PROPERTIES COMPILE_OPTIONS "-O0")
