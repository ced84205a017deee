# The builder of a viewer's peer connection (the engine extends it).
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine/peers.cpp)
