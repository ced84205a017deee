tavro_bench(rtp_send_bench SOURCES rtp_send_bench.cpp DEPS tavro_webrtc)
