tavro_bench(fanout_bench SOURCES fanout_bench.cpp DEPS tavro_rtc tavro_webrtc)
