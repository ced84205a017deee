# The host streaming engine's core: handle, commands and events, run loop,
# session state, hang-up, event handling and observations.
target_sources(tavro_rtc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine/codec_change.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/default_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/hangup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/observations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/signaling.cpp)
target_link_libraries(tavro_rtc PUBLIC tavro_core tavro_signal tavro_media tavro_base)
tavro_test(engine_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/run_test.cpp
  DEPS tavro_rtc tavro_signal_dev TIMEOUT 120)
tavro_test(engine_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/session_test.cpp DEPS tavro_rtc)
tavro_test(engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/engine_test.cpp DEPS tavro_rtc)
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/engine/housekeeping.cpp)
tavro_lan_test(engine_lan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/housekeeping_lan_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/engine/viewer_peers_lan_test.cpp DEPS tavro_nat_standins tavro_rtc TIMEOUT 120)
