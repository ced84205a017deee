# The product's live operations behind the engine's run loop.
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine/host_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/viewer_peers.cpp)
tavro_test(engine_host_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/host_ops_test.cpp DEPS tavro_rtc)
# The rules of the host's viewer peers, apart from their I/O.
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine/viewer_rules.cpp)
tavro_test(engine_viewer_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/viewer_rules_test.cpp DEPS tavro_rtc)
