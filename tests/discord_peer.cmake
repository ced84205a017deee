# The Discord IPC peer stand-in for the presence tests.
tavro_library(discord_peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discord_peer/discord_peer.cpp
  DEPS Threads::Threads nlohmann_json::nlohmann_json)
