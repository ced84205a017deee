pkg_check_modules(BENCH_SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
tavro_bench(rtp_send_bench SOURCES rtp_send_bench.cpp DEPS tavro_webrtc PkgConfig::BENCH_SRTP2)
