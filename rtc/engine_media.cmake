# The host engine's media side: bit-rate control, frame fan-out and the
# system-audio pump.
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine/bitrate.cpp)
tavro_test(engine_bitrate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/bitrate_test.cpp DEPS tavro_rtc)
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine/restart_chain.cpp)
tavro_test(engine_restart_chain_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/restart_chain_test.cpp DEPS tavro_rtc)
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine/keyframes.cpp)
tavro_test(engine_keyframes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/keyframes_test.cpp DEPS tavro_rtc)
target_sources(tavro_rtc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine/fanout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/audio.cpp)
target_link_libraries(tavro_rtc PUBLIC tavro_media)
tavro_test(engine_fanout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/fanout_test.cpp DEPS tavro_rtc)
tavro_test(engine_audio_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/audio_test.cpp DEPS tavro_rtc)
