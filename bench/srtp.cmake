tavro_bench(srtp_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/srtp_bench.cpp DEPS tavro_webrtc benchmark::benchmark)
