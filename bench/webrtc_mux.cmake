tavro_bench(webrtc_mux_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_mux_bench.cpp DEPS tavro_webrtc)
