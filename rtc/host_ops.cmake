# The product's live operations behind the engine's run loop.
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine/host_ops.cpp)
tavro_test(engine_host_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/host_ops_test.cpp DEPS tavro_rtc)
