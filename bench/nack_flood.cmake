tavro_bench(nack_flood_bench SOURCES nack_flood_bench.cpp DEPS tavro_webrtc)
